// Carries out one device-command request: session commands are checked against
// the gateway's bookkeeping and queued for the bridge-wide session, a few are
// answered at once, a DOM offer starts a DOM connection task.
#pragma once

#include <string_view>

#include "bridge/link/gateway/bookkeeping.hpp"
#include "bridge/link/gateway/records.hpp"
#include "common/core/error.hpp"

namespace bridge::gateway {

inline constexpr std::string_view kDiscoveryPending = "正在查询应用，请稍后重试。";
inline constexpr std::string_view kBusy = "设备忙碌";
inline constexpr std::string_view kOpening = "应用正在打开";
inline constexpr std::string_view kStaleStream = "应用控制页已失效";
inline constexpr std::string_view kWindowBusy = "窗口正在处理请求";
inline constexpr std::string_view kResizeOnly = "流管理通道只接收窗口尺寸请求";
inline constexpr std::string_view kInvalidDomOffer = "Invalid DOM offer";
inline constexpr std::string_view kDomExists = "DOM 控制页已存在";
inline constexpr std::string_view kDomStillClosing = "旧 DOM 连接仍在关闭，请稍后重试。";
inline constexpr std::string_view kIceUrlCount = "invalid ICE URL count";
inline constexpr std::string_view kIceUrl = "invalid ICE URL";
inline constexpr std::string_view kIceCredentials = "invalid ICE credentials";
inline constexpr std::string_view kNoWorkspaceFolder = "云电脑桌面连接不可用";

inline constexpr std::size_t kMaxOffer = 65536;

awaitable<common::Result<void>> handle_command(const Request& request, session::gateway::Sessions& sessions, Outbox outbound);

// Closes and detaches every stream of the application.
awaitable<common::Result<void>> detach_application(session::gateway::Sessions& sessions, std::string_view application_id);

// Asks the stream's DOM connection to close and waits a bounded time for its end.
awaitable<common::Result<void>> wait_dom_closed(session::gateway::Sessions& sessions, const Uuid& stream_id);

common::Result<void> parse_ice_servers(const IceServer& server);

}  // namespace bridge::gateway
