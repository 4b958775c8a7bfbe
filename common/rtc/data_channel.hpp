// A WebRTC data channel of a PeerConnection (see rtc.hpp for the threading rules and webrtcbin's
// pitfalls: early events, the message size, text with NUL bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/core/error.hpp"

namespace rtc {

// The largest message our descriptions let a peer send (a=max-message-size). webrtcbin 1.22
// hands a longer incoming message up as several message events with nothing marking the last, and
// a message sent after it can come up between them, so longer ones could not be joined soundly; a
// browser refuses to send one. Up to this size a message arrives whole.
inline constexpr std::size_t kMaxMessageSize = 65536;

struct DataChannelInit {
  bool ordered = true;
  std::optional<std::uint16_t> max_retransmits;      // at most one of these two
  std::optional<std::uint16_t> max_packet_lifetime;  // milliseconds
  std::string protocol;
};

enum class DataChannelState { connecting, open, closing, closed };

struct DataChannelMessage {
  bool binary = false;
  std::string data;         // the bytes as received; data.size() is the byte length
  bool valid_utf8 = false;  // for text: whether the bytes are valid UTF-8
};

struct DataChannelEvent {
  enum class Kind { open, closed, error, message, buffered_amount_low };
  Kind kind = Kind::open;
  DataChannelMessage message;  // kind == message
  std::string error;           // kind == error
};

class DataChannel {
public:
  struct Impl;
  explicit DataChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  std::string label() const;
  std::string protocol() const;
  std::optional<std::uint16_t> id() const;
  bool ordered() const;
  // The reliability limits the channel was opened with (none: reliable).
  std::optional<std::uint16_t> max_retransmits() const;
  std::optional<std::uint16_t> max_packet_lifetime() const;
  DataChannelState state() const;

  // Events are delivered on the executor. Events that arrived before the handler was set are
  // delivered first, in order (a bounded number: past 4096 the oldest are dropped).
  void set_handler(std::function<void(const DataChannelEvent&)> handler);

  common::Result<void> send_text(std::string_view text);
  common::Result<void> send_binary(std::span<const std::uint8_t> data);

  std::uint64_t buffered_amount() const;
  void set_buffered_amount_low_threshold(std::uint64_t bytes);
  std::uint64_t buffered_amount_low_threshold() const;

  void close();

private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace rtc
