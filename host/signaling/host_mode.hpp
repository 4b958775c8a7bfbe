// Host mode after start-up: the signalling supervisor on the host's worker pool and the event
// loop on the calling coroutine's executor, joined by the host event queue.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "platform/host_platform.hpp"

#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/async/task_set.hpp"
#include "common/async/watch.hpp"
#include "common/core/error.hpp"
#include "host/signaling/peer_session.hpp"
#include "host/signaling/peer_session_interface.hpp"
#include "host/signaling/socketio_client.hpp"
#include "host/startup/config.hpp"

namespace host_signaling {

// The log target of the WebRTC layer's own lines in the host.
inline constexpr const char* kRtcLogTarget = "tandry_host::rtc";

// The signalling side of host mode over the start-up configuration, run for the rest of the
// process's life once the device is registered. This is the runner the program hands to the
// start-up. Every grant starts a WebRTC session (see peer_session.hpp).
// `platform` holds the process's input; the sessions' held keys and buttons are released
// through it when a session ends or is replaced (none: nothing is ever held). Once `stop` turns
// true, every session is closed and the call returns (host mode's stop, host_stop.hpp).
boost::asio::awaitable<common::Result<void>> run(const config::HostConfig& config, std::string desk_user_uuid,
                                                 std::string desk_user_password,
                                                 std::shared_ptr<tandry_platform::HostPlatform> platform = nullptr,
                                                 std::optional<common::async::WatchReceiver<bool>> stop = std::nullopt);

// Settings a session start takes from the environment: QV_TANDRY_DEFAULT_STUN_URL (the ICE
// server used when the service gives none) and QV_TANDRY_ICE_LOCAL_ADDRESSES (comma-separated
// IPv4 addresses ICE gathers on; the machine's when unset).
void apply_session_environment(peer_session::SessionSettings& settings);

// Runs until cancelled, or until `stop` turns true: then the event loop closes every session and
// the call returns. The supervisor runs on `signaling` (worker threads that must outlive this
// call), serialised by a strand of its own; the event loop handles every event on the caller's
// executor.
boost::asio::awaitable<common::Result<void>> run_host_mode(boost::asio::any_io_executor signaling, std::string base,
                                                           std::string desk_user_uuid, std::string desk_user_password,
                                                           peer_session::SessionOps& sessions,
                                                           peer_session::HeldInput& input,
                                                           socketio_client::ConnectionOptions options = {},
                                                           std::optional<common::async::WatchReceiver<bool>> stop =
                                                               std::nullopt);

// Sessions for a build without WebRTC sessions: every grant is refused (the event loop logs the
// refusal) and nothing is ever started.
class RefusingSessions final : public peer_session::SessionOps {
public:
  boost::asio::awaitable<common::Result<std::unique_ptr<peer_session::PeerSession>>> start_session(
      signaling::QvTandryStartRemoteResult request, socketio_client::SignalingSender sender) override;
  boost::asio::awaitable<common::Result<void>> send_offer(peer_session::PeerSession& session,
                                                          socketio_client::SignalingSender sender) override;
  boost::asio::awaitable<void> close_session(peer_session::PeerSession& session) override;
};

// Held input when nothing injects: nothing is ever held.
class NoHeldInput final : public peer_session::HeldInput {
public:
  void release_all() override {}
};

// The platform's held input. The release runs on the platform's input thread, in order with
// the injections queued before it; this call only queues it.
class PlatformHeldInput final : public peer_session::HeldInput {
public:
  PlatformHeldInput(boost::asio::any_io_executor executor, std::shared_ptr<tandry_platform::HostPlatform> platform)
      : platform_(std::move(platform)), releases_(std::move(executor)) {}
  void release_all() override;

private:
  std::shared_ptr<tandry_platform::HostPlatform> platform_;
  // The releases still waiting for the input thread; aborted when host mode ends (the
  // release queued there still runs).
  common::async::TaskSet<common::Result<void>> releases_;
};

}  // namespace host_signaling
