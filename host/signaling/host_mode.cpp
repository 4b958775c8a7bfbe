#include "host/signaling/host_mode.hpp"

#include <boost/asio/strand.hpp>

#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <string_view>

#include "common/async/task.hpp"
#include "common/rtc/peer_connection.hpp"
#include "host/signaling/event_loop.hpp"
#include "host/signaling/peer_session.hpp"
#include "host/signaling/supervisor.hpp"
#include "host/signaling/turn_bridge.hpp"

namespace host_signaling {

namespace asio = boost::asio;

namespace {


// Keeps the platform alive for as long as its release runs.
asio::awaitable<common::Result<void>> release_held(std::shared_ptr<tandry_platform::HostPlatform> platform) {
  auto releasing = platform->release_all();
  co_return co_await std::move(releasing);
}

}  // namespace

void PlatformHeldInput::release_all() {
  if (!platform_) return;
  // A failed release is reported by the task set; the session goes on closing.
  releases_.spawn(release_held(platform_), "release-held-input");
}

asio::awaitable<common::Result<void>> run(const config::HostConfig& config, std::string desk_user_uuid,
                                          std::string desk_user_password,
                                          std::shared_ptr<tandry_platform::HostPlatform> platform,
                                          std::optional<common::async::WatchReceiver<bool>> stop) {
  const auto executor = co_await asio::this_coro::executor;
  // A failed WebRTC pipeline is logged under the host's target, which the default filter shows.
  rtc::set_log_target(kRtcLogTarget);
  // Starts the DTLS certificate now, so that the first session does not wait for it (a missing
  // element is reported by the session that needs it).
  (void)rtc::available();
  // The signalling runs on the host's worker pool, which the platform hands down (without a
  // platform, on the caller's executor).
  const asio::any_io_executor workers =
      platform ? asio::any_io_executor(platform->workers()) : asio::any_io_executor(executor);
  auto client = common::net::HttpClient::create();
  if (!client.ok()) co_return std::move(client).error().context("cannot create the HTTP client");
  auto settings = peer_session::SessionSettings::from_config(config);
  apply_session_environment(settings);
  peer_session::SessionHooks hooks;
  hooks.bridge_ice_servers = peer_session::bridge_turn_tcp;
  // The data channels drive the desktop through the process's platform.
  if (platform) hooks.channel_platform = std::make_shared<peer_session::HostChannelPlatform>(platform);
  PlatformHeldInput input(workers, std::move(platform));
  peer_session::RtcSessionOps sessions(executor, std::move(settings), std::move(*client), std::move(hooks));
  co_return co_await run_host_mode(workers,
                                   signaling_base(config.signaling.ws_base_url, config.signaling.api_base_url),
                                   std::move(desk_user_uuid), std::move(desk_user_password), sessions, input, {},
                                   std::move(stop));
}

void apply_session_environment(peer_session::SessionSettings& settings) {
  if (const char* stun = std::getenv("QV_TANDRY_DEFAULT_STUN_URL"); stun && *stun) settings.default_stun_url = stun;
  if (const char* list = std::getenv("QV_TANDRY_ICE_LOCAL_ADDRESSES"); list && *list) {
    std::string_view rest(list);
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const auto item = rest.substr(0, comma);
      if (!item.empty()) settings.local_addresses.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

asio::awaitable<common::Result<void>> run_host_mode(asio::any_io_executor signaling, std::string base,
                                                    std::string desk_user_uuid,
                                                    std::string desk_user_password, peer_session::SessionOps& sessions,
                                                    peer_session::HeldInput& input,
                                                    socketio_client::ConnectionOptions options,
                                                    std::optional<common::async::WatchReceiver<bool>> stop) {
  auto queue = common::async::unbounded_channel<socketio_client::HostEvent>();
  // The connection, its pump and its presence task share one strand; the event loop stays on ours.
  const std::string device = desk_user_uuid;
  auto supervisor = common::async::spawn_scoped(
      asio::make_strand(signaling),
      run_signaling(std::move(base), std::move(desk_user_uuid), std::move(desk_user_password),
                    std::move(queue.sender), options),
      "signaling");
  co_await run_event_loop(std::move(queue.receiver), sessions, input, device, std::move(stop));
  // The supervisor holds a sender, so the queue only ends if the supervisor itself has gone (or
  // the loop has returned for the stop, its sessions closed).
  supervisor.abort();
  (void)co_await supervisor.join();
  co_return common::ok();
}

asio::awaitable<common::Result<std::unique_ptr<peer_session::PeerSession>>> RefusingSessions::start_session(
    signaling::QvTandryStartRemoteResult request, socketio_client::SignalingSender) {
  if (!request.session) co_return common::fail("Missing session grant in qvTandryStartRemoteResult");
  if (!request.data) co_return common::fail("Missing data in qvTandryStartRemoteResult");
  co_return common::fail("WebRTC sessions are not available in this build");
}

asio::awaitable<common::Result<void>> RefusingSessions::send_offer(peer_session::PeerSession&,
                                                                   socketio_client::SignalingSender) {
  co_return common::fail("WebRTC sessions are not available in this build");
}

asio::awaitable<void> RefusingSessions::close_session(peer_session::PeerSession&) { co_return; }

}  // namespace host_signaling
