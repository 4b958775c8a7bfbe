// The host's Socket.IO signalling connection (Engine.IO 4 over a WebSocket only), the outbound
// queue with its pump, presence updates and event emits.
//
// One run_connection is one connection: it connects, answers the Engine.IO open and ping packets,
// joins after the connect acknowledgement and turns inbound events into HostEvents for the event
// loop, until the connection is over; it then returns why. The read loop never writes to the
// socket: every reply is queued on the connection's outbound queue, which one pump task writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/async/channel.hpp"
#include "common/core/error.hpp"
#include "common/net/websocket.hpp"
#include "host/formats/signaling.hpp"

namespace socketio_client {

// The error of a send on the queue of a connection that is over.
inline constexpr const char* kSendChannelClosed = "Socket.IO 发送通道已关闭";

// The cloneable sending end of one connection's outbound queue. Sending never waits and may be
// done from any thread; it fails with kSendChannelClosed once that connection is over.
class SignalingSender {
public:
  SignalingSender() = default;
  explicit SignalingSender(common::async::UnboundedSender<std::string> queue) : queue_(std::move(queue)) {}

  // Queues one WebSocket text message.
  common::Result<void> send_text(std::string text) const;
  bool is_closed() const { return !queue_ || queue_->is_closed(); }

private:
  std::optional<common::async::UnboundedSender<std::string>> queue_;
};

// ---- Inbound events ----

struct StartRemoteResult {
  signaling::QvTandryStartRemoteResult payload;
};
struct Answer {
  signaling::WebRtcSignalRelayData payload;
};
struct Candidate {
  signaling::WebRtcSignalRelayData payload;
};
struct Restart {
  signaling::WebRtcSignalRelayData payload;
};
struct SessionEnded {
  signaling::QvTandrySessionEndedEvent payload;
};
using SignalingEvent = std::variant<StartRemoteResult, Answer, Candidate, Restart, SessionEnded>;

// A connect acknowledgement, with the connection's Socket.IO sid (possibly empty).
struct Registered {
  std::string sid;
};

// One item of the host event queue: the delivering connection's sender and what arrived.
struct HostEvent {
  SignalingSender sender;
  std::variant<Registered, SignalingEvent> kind;
};
using HostEventSender = common::async::UnboundedSender<HostEvent>;
using HostEventReceiver = common::async::Receiver<HostEvent>;

// Maps one inbound event to a host event; nothing for a name it does not handle or a payload
// that does not read as its record.
std::optional<SignalingEvent> parse_event(std::string_view name, signaling::Json payload);

// ---- Addresses ----

// The WebSocket address of a signalling base: scheme ws or wss, path "/socket.io/", query
// "EIO=4&transport=websocket"; user information, host, port and fragment kept.
common::Result<std::string> websocket_url(std::string_view base);

// ---- Outbound ----

// Queues the event packet 42["<event>",<envelope>] with the payload as the envelope's data and
// every other envelope member null.
common::Result<void> emit(const SignalingSender& sender, std::string_view event,
                          const signaling::SignalingJoinData& data);
common::Result<void> emit(const SignalingSender& sender, std::string_view event,
                          const signaling::WebRtcSignalRelayData& data);

// The join and presence payload: the credentials, and the uuid again as the room.
signaling::SignalingJoinData join_data(const std::string& desk_user_uuid, const std::string& desk_user_password);

// Writes the queue to the socket, one message per write, until the queue is closed and empty or
// a write fails. Releasing the receiving end at the end closes the queue.
boost::asio::awaitable<void> pump_outbound(common::net::WebSocket socket,
                                           common::async::Receiver<std::string> queue);

inline constexpr std::chrono::milliseconds kPresencePeriod{2000};

// Emits qvTandryUpdateUser once per period, the first one a period after the start; ticks that
// fall due while the task is held up are sent back to back. Ends at the first failed emit.
boost::asio::awaitable<void> run_presence_updates(std::string desk_user_uuid, std::string desk_user_password,
                                                  SignalingSender sender,
                                                  std::chrono::milliseconds period = kPresencePeriod);

// The timetable of the presence updates: each tick() waits for the next tick, and the first
// tick comes at once. The version above runs on a common::async::Interval of its period.
class PresenceTicks {
public:
  virtual ~PresenceTicks() = default;
  virtual boost::asio::awaitable<void> tick() = 0;
};

// The same on a timetable of the caller's: one update per tick after the first.
boost::asio::awaitable<void> run_presence_updates(std::string desk_user_uuid, std::string desk_user_password,
                                                  SignalingSender sender, PresenceTicks& ticks);

// ---- One connection ----

struct ConnectionOptions {
  // The read loop ends after this long without any frame.
  std::chrono::milliseconds silence_limit{45000};
  std::chrono::milliseconds presence_period = kPresencePeriod;
  // Limit for name resolution, TCP, TLS and the opening handshake together.
  std::chrono::milliseconds connect_timeout{10000};
};

// Why a run ended when `limit` passed without any frame: "WebSocket read timed out after 45s
// without traffic" (a limit of whole seconds in s, any other in ms).
std::string silence_text(std::chrono::milliseconds limit);

// Runs one connection to its end and returns why it ended (never success).
boost::asio::awaitable<common::Error> run_connection(std::string base, std::string desk_user_uuid,
                                                     std::string desk_user_password, HostEventSender events,
                                                     ConnectionOptions options = {});

}  // namespace socketio_client
