// Gateway credentials: the WebSocket URL and bearer ticket of the device-command
// connection.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bridge/link/agent/records.hpp"
#include "bridge/link/identity/records.hpp"
#include "common/core/error.hpp"

namespace bridge::agent {

inline constexpr std::string_view kGatewayPath = "/api/bridge/v1/gateway";
inline constexpr std::string_view kGrantRefused = "无法取得设备指令连接凭据";
inline constexpr std::string_view kNeedsWss = "设备指令通道需要 WSS";

// A grant whose url is a wss URL. The reply body is read up to 1 MiB.
boost::asio::awaitable<common::Result<Grant>> fetch_grant(const identity::Identity& identity);

}  // namespace bridge::agent
