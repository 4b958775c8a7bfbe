// One device-protocol exchange with the service: every failure becomes one
// sentence for the user.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bridge/link/service_api/address.hpp"
#include "bridge/link/service_api/records.hpp"
#include "common/core/error.hpp"

namespace bridge::service_api {

inline constexpr std::size_t kReplyLimit = 1 << 20;

inline constexpr std::string_view kRedirected = "OV 请求被重定向，已拒绝携带凭据跳转";
inline constexpr std::string_view kAuthRefused = "OV 拒绝设备认证，请检查设备身份所属环境";
inline constexpr std::string_view kNoDeviceApi = "OV 地址未提供设备接口";
inline constexpr std::string_view kTooManyRequests = "OV 请求过于频繁，请确认没有重复启动";
inline constexpr std::string_view kUnavailable = "OV 服务暂时不可用";
inline constexpr std::string_view kNotAccepted = "OV 不接受客户端请求，请核对接口协议";
inline constexpr std::string_view kConnectFailed = "无法连接 OV 或请求超时，请检查地址、网络和 HTTPS 证书";
inline constexpr std::string_view kNotJson = "OV 返回非 JSON 内容，请检查部署访问限制";
inline constexpr std::string_view kTooLarge = "OV 响应超过大小限制";
inline constexpr std::string_view kReadFailed = "OV 响应中断或超时";
inline constexpr std::string_view kDecodeFailed = "OV 设备协议格式无效";

// Each drops its cause and gives the fixed sentence.
common::Error connect_error(const common::Error& cause);
common::Error read_error(const common::Error& cause);
common::Error decode_error(const common::Error& cause);

// The sentence of a status outside 200-299, with "（HTTP n）" appended.
common::Error status_error(unsigned status);

// True when a Content-Type value names JSON ("application/json" before any
// ";", ASCII case ignored, only visible ASCII and tab).
bool is_json_content_type(std::string_view value);

boost::asio::awaitable<common::Result<DeviceResult>> read_json(ApiClient client, DeviceRequest body);

}  // namespace bridge::service_api
