// ICE servers: the URLs a configuration names (stun:, stuns:, turn:, turns:) and the URIs they
// become for webrtcbin. No GStreamer here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"

namespace rtc {

struct IceServer {
  std::vector<std::string> urls;  // stun:host[:port], turn:host[:port][?transport=udp|tcp], turns:...
  std::string username;
  std::string credential;
};

// One ICE server URL, read loosely: "//" after the scheme is allowed, an IPv6 host keeps its
// brackets, and the port defaults to 3478 (5349 for stuns and turns).
struct IceUrl {
  std::string scheme;  // stun, stuns, turn, turns
  std::string host;
  std::uint16_t port = 0;
  std::string transport;  // "", "udp", "tcp"

  friend bool operator==(const IceUrl&, const IceUrl&) = default;
};

common::Result<IceUrl> parse_ice_url(std::string_view url);

// What webrtcbin is given for a list of ICE servers. The TURN URIs carry the credentials: never
// log them.
struct IceServerUris {
  std::optional<std::string> stun;  // "stun-server": the first STUN URL only (webrtcbin takes one)
  std::vector<std::string> turn;    // "add-turn-server", one per TURN URL, in order
};

// Fails on the first URL that does not parse. Credentials are percent-encoded into the user info of
// each TURN URI (every byte but the unreserved characters), whatever the process's locale.
common::Result<IceServerUris> ice_server_uris(const std::vector<IceServer>& servers);

}  // namespace rtc
