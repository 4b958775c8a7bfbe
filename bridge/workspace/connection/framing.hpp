// The control channel's framing. A JSON message travels as text frames [id,index,count,"data"],
// each data piece at most 8000 UTF-16 units; a binary message (desktop to viewer only) as chunks
// with a 12-byte big-endian header (id, index, count) and at most 8000 payload bytes. Every frame
// or chunk waits for the channel's buffered amount to be at most 262,144 bytes before it is sent:
// it awaits the channel's signal that the amount fell that low (or that the channel closed).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"
#include "common/json/value_fwd.hpp"

namespace bridge::connection {

using common::json::Value;

inline constexpr const char* kControlLabel = "ov-control-v1";  // the channel's label
inline constexpr std::size_t kMaxFrameUnits = 8000;            // UTF-16 units of one frame's data
inline constexpr std::uint64_t kMaxFrameCount = 8192;          // frames of one inbound message
inline constexpr std::size_t kMaxInboundMessage = 0x80000;     // joined inbound JSON text, bytes
inline constexpr std::size_t kMaxInboundText = 50000;          // one inbound data-channel text
inline constexpr std::size_t kMaxOutboundMessage = 0x2000000;  // outbound JSON text or binary
inline constexpr std::size_t kChunkPayload = 8000;
inline constexpr std::size_t kChunkHeader = 12;
inline constexpr std::uint64_t kMaxBuffered = 0x40000;

// The waits of the send routines; tests shorten them.
struct SendLimits {
  std::chrono::milliseconds frame{5000};        // one text frame: room and send
  std::chrono::milliseconds message{10000};     // one whole message
};

// What the send routines need of a data channel. The real one is rtc::DataChannel (channel_for);
// calls are made on the channel's executor.
class Channel {
public:
  virtual ~Channel() = default;
  virtual bool is_open() const = 0;
  virtual std::uint64_t buffered_amount() const = 0;
  // Waits for the channel's next signal that its buffered amount fell to kMaxBuffered or below, or
  // that it closed. A signal may be stale: the caller looks at buffered_amount() and is_open() again.
  virtual boost::asio::awaitable<void> room_signal() = 0;
  virtual common::Result<void> send_text(std::string_view text) = 0;
  virtual common::Result<void> send_binary(std::span<const std::uint8_t> bytes) = 0;
  virtual void close() = 0;
};

struct TextFrame {
  std::uint64_t id = 0;
  std::uint64_t index = 0;
  std::uint64_t count = 0;
  std::string data;

  // A JSON array of three unsigned integers and a string, whitespace allowed around and between.
  static common::Result<TextFrame> from_json(std::string_view text);
};

// The compact frame text: [id,index,count,"data"].
std::string write_frame(std::uint64_t id, std::uint64_t index, std::uint64_t count, std::string_view data);

// Inbound reassembly: idle, or one open message.
class FrameAssembler {
public:
  // An error ("invalid frame", "missing frame", "interleaved frame", "frame order", "message size",
  // or the JSON reader's) leaves the assembler as it was, except that a complete message whose text
  // is not JSON leaves it idle. Nothing: the message is not complete yet.
  common::Result<std::optional<Value>> push(std::string_view frame_text);
  bool idle() const noexcept { return !open_; }

private:
  bool open_ = false;
  std::uint64_t id_ = 0;
  std::uint64_t next_ = 0;
  std::uint64_t count_ = 0;
  std::string buffer_;
};

// Pieces of at most kMaxFrameUnits UTF-16 units, never cut inside a character; an empty text gives
// one empty piece. Over kMaxOutboundMessage bytes: "outbound message size".
common::Result<std::vector<std::string_view>> split_text(std::string_view text);

// The chunk header: low 32 bits of id, index and count, big-endian.
std::array<std::uint8_t, kChunkHeader> chunk_header(std::uint64_t id, std::uint32_t index, std::uint32_t count);

// Waits until the buffered amount is at most kMaxBuffered; "channel closed" once it is not open.
boost::asio::awaitable<common::Result<void>> wait_for_room(Channel& channel);

// Sends `pieces` as frames 0 to n-1 of message `id` (count n), each one waiting for room and sent
// within limits.frame ("deadline has elapsed" past it).
boost::asio::awaitable<common::Result<void>> send_text_frames(Channel& channel, std::uint64_t id,
                                                              std::vector<std::string_view> pieces,
                                                              SendLimits limits = {});
// A message that fails to send (for any of the errors below) is logged with the channel, its type
// and its size, never its content, and the error returned.
// Sends one JSON message as message `next_id`, which advances by one only on success.
boost::asio::awaitable<common::Result<void>> send_json(Channel& channel, std::uint64_t& next_id, const Value& value,
                                                       SendLimits limits = {});
// Sends one binary message (1 to kMaxOutboundMessage bytes, else "binary message size").
boost::asio::awaitable<common::Result<void>> send_binary(Channel& channel, std::uint64_t& next_id,
                                                         std::span<const std::uint8_t> bytes, SendLimits limits = {});
boost::asio::awaitable<common::Result<void>> send_binary_chunks(Channel& channel, std::uint64_t id,
                                                                std::span<const std::uint8_t> bytes,
                                                                std::uint32_t count);

}  // namespace bridge::connection
