// The peer connection that answers one DOM offer, its control channel's events, and the channel
// writer that owns all sending after the handshake.
//
// All of it runs on the executor of the task that calls accept_offer (a strand): the peer
// connection's handlers, the event forwarder and the writer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bridge/workspace/connection/candidates.hpp"
#include "bridge/workspace/connection/framing.hpp"
#include "common/async/channel.hpp"
#include "common/async/notify.hpp"
#include "common/async/task.hpp"
#include "common/async/watch.hpp"
#include "common/rtc/rtc.hpp"
#include "common/turn/turn.hpp"

namespace bridge::connection {

inline constexpr std::size_t kEventCapacity = 64;
inline constexpr std::size_t kOutputCapacity = 2;
inline constexpr std::size_t kControlCapacity = 8;
inline constexpr std::chrono::milliseconds kRelayWait{2000};

// The real channel behind the send routines. Its room signal is the channel's buffered-amount-low
// event at kMaxBuffered, and its closed and error events: whoever handles the channel's events
// passes them on through room() (accept_offer's handler does).
class RtcChannel : public Channel {
public:
  explicit RtcChannel(std::shared_ptr<rtc::DataChannel> channel) : channel_(std::move(channel)) {
    channel_->set_buffered_amount_low_threshold(kMaxBuffered);
  }
  bool is_open() const override { return channel_->state() == rtc::DataChannelState::open; }
  std::uint64_t buffered_amount() const override { return channel_->buffered_amount(); }
  boost::asio::awaitable<void> room_signal() override { return room_.notified(); }
  // The wake-up the channel's events are passed to.
  common::async::Notify room() const { return room_; }
  common::Result<void> send_text(std::string_view text) override { return channel_->send_text(text); }
  common::Result<void> send_binary(std::span<const std::uint8_t> bytes) override { return channel_->send_binary(bytes); }
  void close() override {
    if (channel_->state() != rtc::DataChannelState::closed) channel_->close();
  }

private:
  std::shared_ptr<rtc::DataChannel> channel_;
  common::async::Notify room_;
};

struct ChannelEvent {
  struct Open {
    std::shared_ptr<RtcChannel> channel;
  };
  struct Text {
    std::string text;
  };
  struct Candidate {
    CandidateRecord record;
  };
  struct Closed {};
  std::variant<Open, Text, Candidate, Closed> event;
};

// The event a message of the viewer becomes: Text for a text of at most 50,000 bytes of UTF-8,
// Closed for anything else.
ChannelEvent classify_message(const rtc::DataChannelMessage& message);

// One message the channel writer sends: JSON or bytes.
using WriterMessage = std::variant<Value, std::vector<std::uint8_t>>;

// The writer task's handle. Dropping it aborts the task (what is queued is discarded and the
// channel is left as it is).
struct ChannelWriter {
  common::async::BoundedSender<WriterMessage> output;  // capacity 2
  common::async::BoundedSender<Value> control;    // capacity 8, always served first
  common::async::ScopedTask<void> task;
};

// Starts the writer on the caller's executor. Its first message is id 1 (id 0 is the handshake
// reply). The first failure ends it and closes the channel.
boost::asio::awaitable<ChannelWriter> spawn_writer(std::shared_ptr<Channel> channel, SendLimits limits = {});
boost::asio::awaitable<void> run_writer(std::shared_ptr<Channel> channel,
                                        common::async::Receiver<Value> control,
                                        common::async::Receiver<WriterMessage> output, SendLimits limits);

// Everything the DOM connection task holds of one answered offer. Releasing it raises `stop`,
// closes the events queue and aborts the relays.
struct PeerLink {
  std::shared_ptr<rtc::PeerConnection> peer;
  std::optional<common::async::Receiver<ChannelEvent>> events;
  std::optional<common::async::WatchSender<bool>> stop;
  std::shared_ptr<CandidateLog> candidates;
  turn::Relays relays;
  std::shared_ptr<struct ChannelHandlers> handlers;  // shared with the peer's handlers

  PeerLink() = default;
  PeerLink(PeerLink&&) noexcept = default;
  PeerLink& operator=(PeerLink&&) noexcept = default;
  ~PeerLink();
};

struct AcceptSettings {
  std::chrono::milliseconds relay_wait = kRelayWait;
  turn::Settings turn;  // defaults to the desktop's: last colon, the warning on standard error
  std::vector<std::string> local_addresses;  // empty: the stack's default
  AcceptSettings();
};

// Bridges TCP TURN servers, creates the peer connection (data channels only), applies the offer,
// sets the answer as the local description and, when a relay was started and no relay candidate
// is known yet, waits up to relay_wait for one. Errors are the stack's; the peer is closed first.
boost::asio::awaitable<common::Result<std::unique_ptr<PeerLink>>> accept_offer(std::string offer,
                                                                               std::vector<rtc::IceServer> servers,
                                                                               AcceptSettings settings = {});

// Raises the stop signal and closes the peer connection (the caller bounds it with 5 s).
boost::asio::awaitable<void> close_peer(PeerLink& link);

}  // namespace bridge::connection
