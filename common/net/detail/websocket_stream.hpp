// Internal to the WebSocket client: the connection over one stream type, and the opening
// handshake. Included by the unit of each stream type only.
#pragma once

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/net/detail/io.hpp"
#include "common/net/detail/websocket_impl.hpp"

namespace common::net::detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

inline constexpr std::size_t kReadChunk = 64 * 1024;

template <class Stream>
struct ImplOf final : net::WebSocket::Impl {
  template <class... Args>
  explicit ImplOf(asio::any_io_executor executor, Args&&... args)
      : Impl(executor), ws(std::forward<Args>(args)...) {}

  asio::awaitable<beast::error_code> write_frame(Op op, const std::string& data) override {
    switch (op) {
      case Op::text:
      case Op::binary: {
        ws.text(op == Op::text);
        auto [ec, n] = co_await ws.async_write(asio::buffer(data), use_tuple);
        co_return ec;
      }
      case Op::ping: {
        auto [ec] = co_await ws.async_ping(websocket::ping_data(data), use_tuple);
        co_return ec;
      }
      case Op::pong: {
        auto [ec] = co_await ws.async_pong(websocket::ping_data(data), use_tuple);
        co_return ec;
      }
    }
    co_return beast::error_code{};
  }

  asio::awaitable<beast::error_code> close_frame(websocket::close_reason reason) override {
    auto [ec] = co_await ws.async_close(reason, use_tuple);
    co_return ec;
  }

  void abort_socket() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  void start_reader() override {
    std::weak_ptr<Impl> weak = weak_from_this();
    ws.control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
      if (auto self = weak.lock())
        self->on_control(kind == websocket::frame_type::ping   ? WsMessage::Kind::ping
                         : kind == websocket::frame_type::pong ? WsMessage::Kind::pong
                                                               : WsMessage::Kind::close,
                         std::string_view(payload.data(), payload.size()));
    });
    auto self = std::static_pointer_cast<ImplOf>(shared_from_this());
    reader = common::async::spawn(ex, read_loop(self), "websocket reader");
  }

  // Reads one message ahead of the consumer; control frames are reported by
  // the control callback while a message is being read.
  static asio::awaitable<void> read_loop(std::shared_ptr<ImplOf> self) {
    beast::flat_buffer buffer;
    for (;;) {
      while (self->data_pending > 0 && !self->stopped) {
        self->reader_wake.expires_at(net::WebSocket::Clock::time_point::max());
        co_await self->reader_wake.async_wait(use_tuple);
      }
      if (self->stopped) co_return;
      buffer.clear();
      do {
        auto [ec, n] = co_await self->ws.async_read_some(buffer, kReadChunk, use_tuple);
        if (self->stopped) co_return;
        if (ec) {
          self->on_read_error(ec);
          co_return;
        }
        self->last = net::WebSocket::Clock::now();
      } while (!self->ws.is_message_done());
      self->push(WsMessage{self->ws.got_text() ? WsMessage::Kind::text : WsMessage::Kind::binary,
                           beast::buffers_to_string(buffer.data()), std::nullopt},
                 true);
    }
  }

  void on_read_error(const beast::error_code& ec) {
    if (ec == websocket::error::closed) {
      const auto& reason = ws.reason();
      WsMessage m{WsMessage::Kind::close, std::string(reason.reason.c_str()), std::nullopt};
      if (reason.code != websocket::close_code::none) m.close_code = static_cast<std::uint16_t>(reason.code);
      push(std::move(m), false);
      finish(Error(ErrorKind::unreachable, std::string(kWsClosed)));
    } else if (ec == beast::http::error::end_of_stream || ec == asio::error::eof ||
               ec == asio::ssl::error::stream_truncated) {
      finish(Error(ErrorKind::ended, std::string(kWsStreamEnded)));
    } else if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
      finish(Error(ErrorKind::too_large, "WebSocket read failed").caused_by("message too large"));
    } else {
      finish(Error(kind_of_socket_error(ec), "WebSocket read failed").caused_by(ec.message()));
    }
  }

  websocket::stream<Stream> ws;
};

using Stream = FaultStream<beast::tcp_stream>;

template <class Ws>
asio::awaitable<Result<void>> handshake(Ws& ws, const Url& url, const WsConnectOptions& options) {
  ws.set_option(websocket::stream_base::timeout{
      websocket::stream_base::none(), websocket::stream_base::none(), false});
  ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
    // No User-Agent of the library's own.
    req.erase(beast::http::field::user_agent);
    for (const auto& h : headers) req.set(h.name, h.value);
  }));
  ws.read_message_max(options.max_message);
  websocket::response_type response;
  const std::string host = url.host() + (url.port() ? ":" + std::to_string(*url.port()) : "");
  auto [ec] = co_await ws.async_handshake(response, host, url.request_target(), use_tuple);
  if (ec) {
    // Only a response that was read declines the upgrade: until then the response holds the
    // library's placeholder status (500), not anything the server said.
    if (ec == websocket::error::upgrade_declined)
      co_return Error("WebSocket upgrade refused (HTTP " + std::to_string(response.result_int()) + ")");
    co_return Error(kind_of_socket_error(ec), "WebSocket handshake failed").caused_by(ec.message());
  }
  co_return ok();
}

}  // namespace common::net::detail
