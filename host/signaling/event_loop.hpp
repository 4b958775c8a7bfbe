// The host event loop: the only reader of the host event queue and the only owner of the
// session map (live peer sessions keyed by session id). It handles one event at a time, every
// wait inside a handler included, and no failure ends it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "common/async/watch.hpp"
#include "host/signaling/peer_session_interface.hpp"
#include "host/signaling/socketio_client.hpp"

namespace host_signaling {

class EventLoop {
public:
  // `device` is the desk user uuid, logged when the host registers.
  EventLoop(peer_session::SessionOps& sessions, peer_session::HeldInput& input, std::string device);

  // Handles events until the queue is closed and empty, or until `stop` (host mode's stop) turns
  // true between two events: then it closes every session (close_all) and returns.
  boost::asio::awaitable<void> run(socketio_client::HostEventReceiver events,
                                   std::optional<common::async::WatchReceiver<bool>> stop = std::nullopt);

  // Releases the held input and closes every session, side by side; the map is empty after.
  boost::asio::awaitable<void> close_all();

  // Handles one event completely.
  boost::asio::awaitable<void> handle(socketio_client::HostEvent event);

  std::size_t session_count() const { return sessions_.size(); }
  // The live session under `id`, or null.
  peer_session::PeerSession* find(const std::string& id) const;

private:
  boost::asio::awaitable<void> on_start(const socketio_client::SignalingSender& sender,
                                        signaling::QvTandryStartRemoteResult request);
  boost::asio::awaitable<void> on_answer(const signaling::WebRtcSignalRelayData& relay);
  boost::asio::awaitable<void> on_candidate(const signaling::WebRtcSignalRelayData& relay);
  boost::asio::awaitable<void> on_restart(const socketio_client::SignalingSender& sender,
                                          const signaling::WebRtcSignalRelayData& relay);
  boost::asio::awaitable<void> on_session_ended(const signaling::QvTandrySessionEndedEvent& ended);
  // Takes the session out of the map and closes it; false when there was none.
  boost::asio::awaitable<bool> remove_and_close(const std::string& id, bool release_input);

  peer_session::SessionOps& ops_;
  peer_session::HeldInput& input_;
  std::string device_;
  std::unordered_map<std::string, std::unique_ptr<peer_session::PeerSession>> sessions_;
};

// The last stage of host mode: runs the loop over `events` until the queue ends or `stop` turns
// true (see EventLoop::run).
boost::asio::awaitable<void> run_event_loop(socketio_client::HostEventReceiver events,
                                            peer_session::SessionOps& sessions, peer_session::HeldInput& input,
                                            std::string device,
                                            std::optional<common::async::WatchReceiver<bool>> stop = std::nullopt);

}  // namespace host_signaling
