// The control channel's sending with back-pressure and deadlines.
#include "bridge/workspace/connection/framing.hpp"

#include <algorithm>

#include "bridge/formats/log.hpp"
#include "common/async/timer.hpp"
#include "common/core/log.hpp"
#include "common/json/value.hpp"

namespace bridge::connection {

namespace {

using common::Result;
namespace async = common::async;

common::Error deadline_error() { return common::fail(common::ErrorKind::timed_out, "deadline has elapsed"); }

// A message that could not be sent: the channel, its type (a JSON message's "type", or "binary")
// and its size in bytes, never its content.
void log_failed_send(std::string_view type, std::size_t bytes, const common::Error& error) {
  if (!common::log::enabled(bridge::log::kDesktop, common::log::Level::Warn)) return;
  const std::string size = std::to_string(bytes), why = bridge::log::causes(error);
  common::log::warn(bridge::log::kDesktop, "Data channel send failed",
                    {{"channel", kControlLabel}, {"type", type}, {"bytes", size}, {"error", why}});
}

std::string_view type_of(const Value& message) {
  if (message.is_object())
    if (auto it = message.find("type"); it != message.end() && it->is_string()) return it->get_ref<const std::string&>();
  return "json";
}

}  // namespace

boost::asio::awaitable<Result<void>> wait_for_room(Channel& channel) {
  for (;;) {
    if (channel.buffered_amount() <= kMaxBuffered) co_return common::ok();
    if (!channel.is_open()) co_return common::fail("channel closed");
    co_await channel.room_signal();
  }
}

namespace {

boost::asio::awaitable<Result<void>> send_one_frame(Channel& channel, std::string frame) {
  auto room = co_await wait_for_room(channel);
  if (!room.ok()) co_return room;
  co_return channel.send_text(frame);
}

}  // namespace

boost::asio::awaitable<Result<void>> send_text_frames(Channel& channel, std::uint64_t id,
                                                      std::vector<std::string_view> pieces, SendLimits limits) {
  const std::uint64_t count = pieces.size();
  for (std::uint64_t index = 0; index < count; ++index) {
    auto sending = send_one_frame(channel, write_frame(id, index, count, pieces[index]));
    auto sent = co_await async::with_timeout(limits.frame, std::move(sending));
    if (!sent) co_return deadline_error();
    if (!sent->ok()) co_return std::move(*sent);
  }
  co_return common::ok();
}

namespace {

boost::asio::awaitable<Result<void>> send_json_once(Channel& channel, std::uint64_t& next_id, const std::string& text,
                                                    SendLimits limits) {
  auto pieces = split_text(text);
  if (!pieces.ok()) co_return pieces.error();
  auto sending = send_text_frames(channel, next_id, std::move(*pieces), limits);
  auto sent = co_await async::with_timeout(limits.message, std::move(sending));
  if (!sent) co_return deadline_error();
  if (!sent->ok()) co_return std::move(*sent);
  ++next_id;
  co_return common::ok();
}

boost::asio::awaitable<Result<void>> send_binary_once(Channel& channel, std::uint64_t& next_id,
                                                      std::span<const std::uint8_t> bytes, SendLimits limits) {
  if (bytes.empty() || bytes.size() > kMaxOutboundMessage) co_return common::fail("binary message size");
  const auto count = std::uint32_t((bytes.size() + kChunkPayload - 1) / kChunkPayload);
  auto sending = send_binary_chunks(channel, next_id, bytes, count);
  auto sent = co_await async::with_timeout(limits.message, std::move(sending));
  if (!sent) co_return deadline_error();
  if (!sent->ok()) co_return std::move(*sent);
  ++next_id;
  co_return common::ok();
}

}  // namespace

boost::asio::awaitable<Result<void>> send_json(Channel& channel, std::uint64_t& next_id, const Value& value,
                                               SendLimits limits) {
  const std::string text = common::json::write(value);
  auto sending = send_json_once(channel, next_id, text, limits);
  auto sent = co_await std::move(sending);
  if (!sent.ok()) log_failed_send(type_of(value), text.size(), sent.error());
  co_return sent;
}

boost::asio::awaitable<Result<void>> send_binary_chunks(Channel& channel, std::uint64_t id,
                                                        std::span<const std::uint8_t> bytes, std::uint32_t count) {
  std::vector<std::uint8_t> chunk;
  chunk.reserve(kChunkHeader + kChunkPayload);
  for (std::uint32_t index = 0; index < count; ++index) {
    const std::size_t at = std::size_t(index) * kChunkPayload;
    const std::size_t n = std::min(kChunkPayload, bytes.size() - at);
    auto room = co_await wait_for_room(channel);
    if (!room.ok()) co_return room;
    const auto header = chunk_header(id, index, count);
    chunk.assign(header.begin(), header.end());
    chunk.insert(chunk.end(), bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + n));
    auto sent = channel.send_binary(chunk);
    if (!sent.ok()) co_return sent;
  }
  co_return common::ok();
}

boost::asio::awaitable<Result<void>> send_binary(Channel& channel, std::uint64_t& next_id,
                                                 std::span<const std::uint8_t> bytes, SendLimits limits) {
  auto sending = send_binary_once(channel, next_id, bytes, limits);
  auto sent = co_await std::move(sending);
  if (!sent.ok()) log_failed_send("binary", bytes.size(), sent.error());
  co_return sent;
}

}  // namespace bridge::connection
