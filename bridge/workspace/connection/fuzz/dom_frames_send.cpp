#include "bridge/workspace/connection/fuzz/dom_frames_send.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bridge/workspace/connection/framing.hpp"
#include "common/async/timer.hpp"
#include "common/json/value.hpp"

namespace dom_frames_fuzz {

namespace {

struct RecordingChannel : bridge::connection::Channel {
  Sent* out;
  explicit RecordingChannel(Sent* o) : out(o) {}
  bool is_open() const override { return true; }
  std::uint64_t buffered_amount() const override { return 0; }
  boost::asio::awaitable<void> room_signal() override { return common::async::never(); }
  common::Result<void> send_text(std::string_view text) override {
    out->texts.emplace_back(text);
    return common::ok();
  }
  common::Result<void> send_binary(std::span<const std::uint8_t> bytes) override {
    out->chunks.emplace_back(bytes.begin(), bytes.end());
    return common::ok();
  }
  void close() override {}
};

template <class Body>
Sent run(std::uint64_t id, Body body) {
  Sent out;
  out.next_id = id;
  RecordingChannel channel(&out);
  boost::asio::io_context io;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    auto sending = body(channel, out.next_id);
    auto sent = co_await std::move(sending);
    out.ok = sent.ok();
  }, boost::asio::detached);
  io.run();
  return out;
}

}  // namespace

Sent send_json(std::uint64_t id, const common::json::Value& value) {
  return run(id, [&](bridge::connection::Channel& c, std::uint64_t& next) { return bridge::connection::send_json(c, next, value); });
}

Sent send_binary(std::uint64_t id, std::span<const std::uint8_t> bytes) {
  return run(id, [&](bridge::connection::Channel& c, std::uint64_t& next) { return bridge::connection::send_binary(c, next, bytes); });
}

}  // namespace dom_frames_fuzz
