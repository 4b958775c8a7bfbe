// The device-command WebSocket: opened with the grant's bearer ticket, then one
// loop that reads requests and carries them out one at a time, keeps the
// connection alive, writes queued answers, turns session outputs into answers
// and serves the panel's disconnect requests.
#pragma once

#include <string>
#include <string_view>

#include "bridge/link/control/control.hpp"
#include "bridge/link/gateway/bookkeeping.hpp"
#include "common/core/error.hpp"
#include "common/net/websocket.hpp"

namespace bridge::gateway {

inline constexpr std::string_view kDisconnected = "设备指令连接已断开";
inline constexpr std::string_view kInvalidFrame = "Invalid management frame";
inline constexpr std::string_view kConnectedLine = "设备指令通道已连接。\n";

// Runs one connection; ends only with a failure.
awaitable<common::Error> run_session(std::string url, std::string ticket, bool paired, session::gateway::Sessions& sessions,
                                     agent::Control& control);

// Writes one text message within `limit`.
awaitable<common::Result<void>> send_frame(common::net::WebSocket& socket, std::string text,
                                           std::chrono::milliseconds limit);

// service online, `paired` as given, no error; no pairing code once paired.
void set_online(common::async::WatchSender<agent::BridgeStatus>& status, bool paired);

}  // namespace bridge::gateway
