#include "bridge/link/service_api/address.hpp"

#include <chrono>
#include <cstdlib>

#include "common/net/url.hpp"

namespace bridge::service_api {

namespace {

bool is_loopback(const common::net::Url& url) {
  const auto& h = url.host();
  return h == "localhost" || h == "127.0.0.1" || h == "[::1]";
}

}  // namespace

common::Result<std::string> normalize_server_url(std::string_view address) {
  auto parsed = common::net::Url::parse(address);
  if (!parsed.ok()) return common::fail(std::string(kBadAddress));
  const auto& url = *parsed;
  const bool loopback = is_loopback(url);
  const auto rules = [] { return common::fail(std::string(kAddressRules)); };
  if (!(url.scheme() == "https" || (url.scheme() == "http" && loopback))) return rules();
  if (!url.username().empty() || !url.password().empty() || url.query() || url.fragment() || url.path() != "/" ||
      !url.has_host() || url.host().empty())
    return rules();
  std::string out = url.href();
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

common::Result<std::filesystem::path> default_data_dir() {
  const auto refuse = [] { return common::fail(std::string(kNoDataDir)); };
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    base = xdg;
    if (!base.is_absolute()) return refuse();
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return refuse();
    std::filesystem::path h(home);
    if (!h.is_absolute()) return refuse();
    base = h / ".local" / "share";
  }
  return base / "Orvella" / "bridge";
}

common::Result<ApiClient> devices_api(std::string_view server, std::string_view secret) {
  common::net::HttpClientOptions options;
  options.timeout = std::chrono::seconds(12);
  auto client = common::net::HttpClient::create(options);
  if (!client.ok()) return std::move(client).error();
  auto canonical = normalize_server_url(server);
  if (!canonical.ok()) return std::move(canonical).error();
  return ApiClient{*canonical + std::string(kDevicesPath), std::string(secret), std::move(*client)};
}

}  // namespace bridge::service_api
