#include "host/signaling/supervisor.hpp"

#include "common/async/timer.hpp"
#include "common/core/text.hpp"
#include "common/core/log.hpp"

namespace host_signaling {

std::chrono::milliseconds reconnect_pause(std::chrono::steady_clock::duration lifetime,
                                          const ReconnectPauses& pauses) {
  return std::chrono::floor<std::chrono::seconds>(lifetime) < kShortLifetime ? pauses.after_short : pauses.after_long;
}

std::string signaling_base(std::string_view ws_base_url, std::string_view api_base_url) {
  if (common::text::trim(ws_base_url).empty()) return std::string(api_base_url);
  return std::string(ws_base_url);
}

boost::asio::awaitable<void> run_signaling(std::string base, std::string desk_user_uuid,
                                           std::string desk_user_password,
                                           socketio_client::HostEventSender events,
                                           socketio_client::ConnectionOptions options,
                                           ReconnectPauses pauses) {
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    const common::Error end =
        co_await socketio_client::run_connection(base, desk_user_uuid, desk_user_password, events, options);
    const auto pause = reconnect_pause(std::chrono::steady_clock::now() - started, pauses);
    common::log::warn(common::log::kHost, "Signaling WebSocket disconnected (" + end.chain() + "), reconnecting in " +
                                        std::to_string(pause.count()) + "ms...");
    co_await common::async::sleep(pause);
  }
}

}  // namespace host_signaling
