// Internal to the WebSocket client: the connection state shared by both stream types, and the
// two openers, each in a unit of its own (the TLS and plain Beast streams are costly to compile).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "common/async/task.hpp"
#include "common/core/error.hpp"
#include "common/net/url.hpp"
#include "common/net/websocket.hpp"

namespace common::net {

namespace detail {
// Control frames waiting for the reader beyond this are dropped (their
// arrival still counts as traffic); the pings among them are answered anyway.
inline constexpr std::size_t kMaxQueuedControls = 256;
}  // namespace detail

struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  explicit Impl(boost::asio::any_io_executor executor)
      : ex(executor), reader_wake(executor), consumer_wake(executor), last(Clock::now()) {}
  virtual ~Impl() = default;

  enum class Op { text, binary, ping, pong };
  virtual boost::asio::awaitable<boost::beast::error_code> write_frame(Op op, const std::string& data) = 0;
  virtual boost::asio::awaitable<boost::beast::error_code> close_frame(boost::beast::websocket::close_reason reason) = 0;
  virtual void abort_socket() = 0;
  // Starts the reader (`reader` holds it).
  virtual void start_reader() = 0;

  void push(WsMessage m, bool data) {
    if (!data) {
      std::size_t controls = queue.size() - data_pending;
      if (controls >= detail::kMaxQueuedControls) return;
    }
    queue.push_back(std::move(m));
    if (data) ++data_pending;
    consumer_wake.cancel();
  }

  void finish(Error e) {
    open = false;
    if (!terminal) terminal = std::move(e);
    consumer_wake.cancel();
  }

  // A control frame (ping, pong or close) arrived while a message was being read.
  void on_control(WsMessage::Kind kind, std::string_view payload) {
    last = WebSocket::Clock::now();
    if (kind == WsMessage::Kind::ping || kind == WsMessage::Kind::pong)
      push(WsMessage{kind, std::string(payload), std::nullopt}, false);
  }

  void shutdown() {
    stopped = true;
    open = false;
    abort_socket();
    reader_wake.cancel();
    consumer_wake.cancel();
  }

  boost::asio::any_io_executor ex;
  boost::asio::steady_timer reader_wake;
  boost::asio::steady_timer consumer_wake;
  Clock::time_point last;
  std::deque<WsMessage> queue;
  std::size_t data_pending = 0;
  std::optional<Error> terminal;
  bool open = true;
  bool stopped = false;
  bool reading = false;
  bool writing = false;
  // The read loop: aborted when the last handle goes, joined by a close.
  common::async::JoinHandle<void> reader;
};

namespace detail {

// The WebSocket handshake and the running connection over an open TCP socket: plainly, or over
// TLS to `url`'s host (certificate checked as the TLS context says).
boost::asio::awaitable<Result<std::shared_ptr<WebSocket::Impl>>> open_plain_websocket(
    boost::asio::ip::tcp::socket socket, Url url, WsConnectOptions options);
boost::asio::awaitable<Result<std::shared_ptr<WebSocket::Impl>>> open_tls_websocket(
    boost::asio::ip::tcp::socket socket, Url url, WsConnectOptions options);

}  // namespace detail
}  // namespace common::net
