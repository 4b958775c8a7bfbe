// The service address in its one canonical form, the default data directory and
// the client record of the device endpoint.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/core/error.hpp"
#include "common/net/http.hpp"

namespace bridge::service_api {

inline constexpr std::string_view kBadAddress = "OV 地址格式无效";
inline constexpr std::string_view kAddressRules =
    "请使用 HTTPS OV 域名；HTTP 仅用于本机联调，不接受账号、路径或查询参数";
inline constexpr std::string_view kNoDataDir = "无法确定系统用户数据目录，请指定 --data-dir";
inline constexpr std::string_view kDevicesPath = "/api/cli/v1/devices";

// "https://host[:port]" (or "http://" for localhost, 127.0.0.1 and [::1]) with
// no credentials, path, query or fragment and no trailing "/".
common::Result<std::string> normalize_server_url(std::string_view address);

// $XDG_DATA_HOME/Orvella/bridge, else $HOME/.local/share/Orvella/bridge. A
// relative value of either variable is refused. Does not create the folder.
common::Result<std::filesystem::path> default_data_dir();

// One device-protocol endpoint: its URL, the bearer secret and a shared client
// (12 s per request, redirects never followed, certificates verified).
struct ApiClient {
  std::string url;
  std::string secret;
  common::net::HttpClient client;
};

common::Result<ApiClient> devices_api(std::string_view server, std::string_view secret);

}  // namespace bridge::service_api
