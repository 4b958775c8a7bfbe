#include "common/rtc/ice_servers.hpp"

#include "common/core/encodings.hpp"

namespace rtc {

common::Result<IceUrl> parse_ice_url(std::string_view url) {
  IceUrl u;
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return common::fail("ICE server URL has no scheme");
  u.scheme = std::string(url.substr(0, colon));
  if (u.scheme != "stun" && u.scheme != "stuns" && u.scheme != "turn" && u.scheme != "turns")
    return common::fail("unsupported ICE server scheme \"" + u.scheme + "\"");
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) == "//") rest.remove_prefix(2);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view host = rest, port;
  if (!rest.empty() && rest.front() == '[') {
    auto end = rest.find(']');
    if (end == std::string_view::npos) return common::fail("ICE server URL has a bad IPv6 host");
    host = rest.substr(0, end + 1);
    if (end + 1 < rest.size()) {
      if (rest[end + 1] != ':') return common::fail("ICE server URL has a bad port");
      port = rest.substr(end + 2);
    }
  } else if (auto c = rest.rfind(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
  }
  if (host.empty()) return common::fail("ICE server URL has no host");
  u.host = std::string(host);
  u.port = (u.scheme == "stuns" || u.scheme == "turns") ? 5349 : 3478;
  if (!port.empty()) {
    unsigned v = 0;
    for (char ch : port) {
      if (ch < '0' || ch > '9') return common::fail("ICE server URL has a bad port");
      v = v * 10 + unsigned(ch - '0');
      if (v > 65535) return common::fail("ICE server URL has a bad port");
    }
    if (v == 0) return common::fail("ICE server URL has a bad port");
    u.port = std::uint16_t(v);
  }
  if (!query.empty()) {
    if (query == "transport=udp") u.transport = "udp";
    else if (query == "transport=tcp") u.transport = "tcp";
    else return common::fail("ICE server URL has an unsupported query");
  }
  return u;
}

common::Result<IceServerUris> ice_server_uris(const std::vector<IceServer>& servers) {
  IceServerUris out;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      auto parsed = parse_ice_url(url);
      if (!parsed) return std::move(parsed).error().context("invalid ICE server URL");
      const std::string port = std::to_string(parsed->port);
      if (parsed->scheme == "stun" || parsed->scheme == "stuns") {
        if (!out.stun) out.stun = "stun://" + parsed->host + ":" + port;
        continue;
      }
      std::string uri = parsed->scheme + "://" + common::encoding::percent_encode(server.username) + ":" +
                        common::encoding::percent_encode(server.credential) + "@" + parsed->host + ":" + port;
      if (!parsed->transport.empty()) uri += "?transport=" + parsed->transport;
      out.turn.push_back(std::move(uri));
    }
  }
  return out;
}

}  // namespace rtc
