// What the event loop uses of a peer session: one live WebRTC session per controller grant,
// and the three operations that start, re-offer and close one.
//
// The loop calls these one at a time from its own coroutine and waits for each. An
// implementation whose peer connection lives on another executor hops there inside these calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async/mutex.hpp"
#include "common/core/error.hpp"
#include "host/formats/signaling.hpp"
#include "host/signaling/socketio_client.hpp"

namespace peer_session {

// The peer connection's state, in the WebRTC stack's order.
enum class ConnectionState { unspecified, new_, connecting, connected, disconnected, failed, closed };

// True for the states after connected: the peer has failed.
inline bool has_failed(ConnectionState s) {
  return s == ConnectionState::disconnected || s == ConnectionState::failed || s == ConnectionState::closed;
}

using SessionDescription = signaling::SessionDescription;

// The WebRTC candidate initialisation record.
struct CandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;

  friend bool operator==(const CandidateInit&, const CandidateInit&) = default;
};

// Remote candidates that arrived before the remote description, in arrival order. Taken and
// appended under `lock`, which is never held across a call into the WebRTC stack.
struct PendingCandidates {
  common::async::Mutex lock;
  std::vector<CandidateInit> list;
};

class PeerSession {
public:
  virtual ~PeerSession() = default;

  // The grant's id.
  virtual const std::string& session_id() const = 0;
  // The deskUserUuid of the start request's data (empty when it had none).
  virtual const std::string& controller_uuid() const = 0;

  // The peer connection.
  virtual boost::asio::awaitable<ConnectionState> connection_state() = 0;
  virtual boost::asio::awaitable<std::optional<SessionDescription>> remote_description() = 0;
  virtual boost::asio::awaitable<common::Result<void>> set_remote_description(SessionDescription description) = 0;
  virtual boost::asio::awaitable<common::Result<void>> add_ice_candidate(CandidateInit candidate) = 0;

  // The media controller's keyframe request.
  virtual void request_keyframe() = 0;

  virtual PendingCandidates& pending_candidates() = 0;

  // The sender of the connection that delivered the start request.
  virtual const socketio_client::SignalingSender& sender() const = 0;
};

// start_session, send_offer and close_session. The configuration, the service HTTP client and
// the held-input state that a start needs are given to the implementation when it is made.
class SessionOps {
public:
  virtual ~SessionOps() = default;

  // Creates the peer connection and sends the offer through `sender` before returning. Fails
  // with "Missing session grant in qvTandryStartRemoteResult" without `session` and "Missing
  // data in qvTandryStartRemoteResult" without `data`.
  virtual boost::asio::awaitable<common::Result<std::unique_ptr<PeerSession>>> start_session(
      signaling::QvTandryStartRemoteResult request, socketio_client::SignalingSender sender) = 0;

  // A fresh offer, sent through `sender`.
  virtual boost::asio::awaitable<common::Result<void>> send_offer(PeerSession& session,
                                                                  socketio_client::SignalingSender sender) = 0;

  // Aborts the session's media task, closes the peer connection and waits for the close.
  virtual boost::asio::awaitable<void> close_session(PeerSession& session) = 0;
};

// The process's held keys and mouse buttons, shared by every session.
class HeldInput {
public:
  virtual ~HeldInput() = default;
  // Releases every key and button held by any session.
  virtual void release_all() = 0;
};

}  // namespace peer_session
