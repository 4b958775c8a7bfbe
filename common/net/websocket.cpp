#include "common/net/websocket.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/detail/io.hpp"
#include "common/net/detail/websocket_impl.hpp"
#include "common/net/url.hpp"

// The stream types live in websocket_plain.cpp and websocket_tls.cpp; this unit only sees the
// connection state they share.
namespace common::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using detail::use_tuple;

namespace {

// How long a close waits for the reader to end once the socket is shut; it
// ends a few handlers later.
constexpr std::chrono::seconds kReaderEndLimit{5};

Error busy(const char* what) { return Error(std::string("a WebSocket ") + what + " is already in progress"); }

asio::awaitable<Result<std::shared_ptr<WebSocket::Impl>>> connect_now(Url url, WsConnectOptions options) {
  auto socket = co_await detail::connect_tcp(url.host_for_connect(), *url.port_or_default(), options.no_delay);
  if (!socket.ok()) co_return std::move(socket).error();
  if (url.scheme() == "wss") co_return co_await detail::open_tls_websocket(std::move(*socket), std::move(url), std::move(options));
  co_return co_await detail::open_plain_websocket(std::move(*socket), std::move(url), std::move(options));
}

}  // namespace

// Held by every copy of a handle; the last one releases the connection and
// stops its reader.
struct WebSocket::Owner {
  explicit Owner(std::shared_ptr<Impl> i) : impl(std::move(i)) {}
  ~Owner() {
    auto ex = impl->ex;
    asio::dispatch(ex, [impl = std::move(impl)] {
      impl->shutdown();
      impl->reader.abort();
    });
  }
  std::shared_ptr<Impl> impl;
};

asio::awaitable<Result<WebSocket>> WebSocket::connect(std::string_view text, WsConnectOptions options) {
  auto url = Url::parse(text);
  if (!url.ok()) co_return std::move(url).error().context("invalid WebSocket URL");
  if (url->scheme() != "ws" && url->scheme() != "wss")
    co_return Error("unsupported URL scheme for WebSocket: " + url->scheme());
  for (const auto& h : options.headers) ORVELLA_CO_TRY(check_header(h.name, h.value));
  const auto deadline = detail::deadline_after(options.timeout);
  auto impl = co_await detail::with_deadline(connect_now(std::move(*url), std::move(options)), deadline,
                                             Error(ErrorKind::timed_out, std::string(kWsConnectTimedOut)));
  if (!impl.ok()) co_return std::move(impl).error();
  WebSocket socket(*impl);
  socket.owner_ = std::make_shared<Owner>(std::move(*impl));
  co_return socket;
}

asio::awaitable<Result<WsMessage>> WebSocket::read(std::optional<std::chrono::milliseconds> timeout) {
  auto impl = impl_;
  if (impl->reading) co_return busy("read");
  impl->reading = true;
  struct Reset {
    Impl* i;
    ~Reset() { i->reading = false; }
  } reset{impl.get()};
  const auto deadline = detail::deadline_after(timeout);
  for (;;) {
    if (!impl->queue.empty()) {
      WsMessage m = std::move(impl->queue.front());
      impl->queue.pop_front();
      if (m.kind == WsMessage::Kind::text || m.kind == WsMessage::Kind::binary) {
        --impl->data_pending;
        impl->reader_wake.cancel();
      }
      co_return m;
    }
    if (impl->terminal) co_return *impl->terminal;
    if (impl->stopped) co_return Error(std::string(kWsClosed));
    if (deadline && Clock::now() >= *deadline) co_return Error(ErrorKind::timed_out, std::string(kWsReadTimedOut));
    impl->consumer_wake.expires_at(deadline.value_or(Clock::time_point::max()));
    co_await impl->consumer_wake.async_wait(use_tuple);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return Error(ErrorKind::aborted, "WebSocket read cancelled");
  }
}

namespace {

asio::awaitable<Result<void>> guarded_write(std::shared_ptr<WebSocket::Impl> impl, WebSocket::Impl::Op op,
                                            std::string data, std::optional<std::chrono::milliseconds> timeout) {
  if (!impl->open) co_return impl->terminal ? *impl->terminal : Error(std::string(kWsClosed));
  if (impl->writing) co_return busy("write");
  if ((op == WebSocket::Impl::Op::ping || op == WebSocket::Impl::Op::pong) && data.size() > 125)
    co_return Error("WebSocket control payload longer than 125 bytes");
  impl->writing = true;
  // At the deadline the socket is closed, which ends the write wherever it is.
  auto expired = std::make_shared<bool>(false);
  std::optional<asio::steady_timer> guard;
  if (timeout) {
    guard.emplace(impl->ex, *detail::deadline_after(timeout));
    guard->async_wait([weak = std::weak_ptr<WebSocket::Impl>(impl), expired](const beast::error_code& ec) {
      if (ec) return;
      *expired = true;
      if (auto i = weak.lock()) i->abort_socket();
    });
  }
  const auto ec = co_await impl->write_frame(op, data);
  guard.reset();
  impl->writing = false;
  Result<void> result;
  if (*expired)
    result = Error(ErrorKind::timed_out, std::string(kWsWriteTimedOut));
  else if (ec)
    result = Error(detail::kind_of_socket_error(ec), "WebSocket write failed").caused_by(ec.message());
  if (!result.ok()) {
    // A write cut short leaves a partial frame behind: the stream is unusable, and the reader
    // reports this failure rather than the cancellation of its own read.
    impl->finish(result.error());
    impl->abort_socket();
    impl->open = false;
  }
  co_return result;
}

}  // namespace

asio::awaitable<Result<void>> WebSocket::send_text(std::string text, std::optional<std::chrono::milliseconds> timeout) {
  return guarded_write(impl_, Impl::Op::text, std::move(text), timeout);
}
asio::awaitable<Result<void>> WebSocket::send_binary(std::string bytes,
                                                     std::optional<std::chrono::milliseconds> timeout) {
  return guarded_write(impl_, Impl::Op::binary, std::move(bytes), timeout);
}
asio::awaitable<Result<void>> WebSocket::ping(std::string payload, std::optional<std::chrono::milliseconds> timeout) {
  return guarded_write(impl_, Impl::Op::ping, std::move(payload), timeout);
}
asio::awaitable<Result<void>> WebSocket::pong(std::string payload, std::optional<std::chrono::milliseconds> timeout) {
  return guarded_write(impl_, Impl::Op::pong, std::move(payload), timeout);
}

asio::awaitable<Result<void>> WebSocket::close(std::optional<std::uint16_t> code, std::string reason,
                                               std::optional<std::chrono::milliseconds> timeout) {
  auto impl = impl_;
  if (!impl->open) {
    impl->shutdown();
    co_return ok();
  }
  if (impl->writing) {
    impl->shutdown();
    co_return busy("write");
  }
  if (reason.size() > 123) co_return Error("WebSocket close reason longer than 123 bytes");
  impl->writing = true;
  websocket::close_reason cr;
  if (code) {
    cr.code = static_cast<websocket::close_code>(*code);
    cr.reason = reason;
  }
  auto expired = std::make_shared<bool>(false);
  std::optional<asio::steady_timer> guard;
  if (timeout) {
    guard.emplace(impl->ex, *detail::deadline_after(timeout));
    guard->async_wait([weak = std::weak_ptr<Impl>(impl), expired](const beast::error_code& ec) {
      if (ec) return;
      *expired = true;
      if (auto i = weak.lock()) i->abort_socket();
    });
  }
  const auto ec = co_await impl->close_frame(cr);
  guard.reset();
  if (ec == asio::error::operation_aborted && !*expired) {
    // The reader ended the stream meanwhile, with the peer's close frame or
    // with a failure; its outcome is at most a few handlers away.
    for (int i = 0; i < 64 && !impl->terminal; ++i) {
      auto yield = asio::post(impl->ex, asio::use_awaitable);
      co_await std::move(yield);
    }
  }
  Result<void> result;
  if (*expired)
    result = Error(ErrorKind::timed_out, "WebSocket close timed out");
  else if (ec && ec != asio::error::operation_aborted)
    result = Error("WebSocket close failed").caused_by(ec.message());
  else if (ec && impl->terminal && impl->terminal->message() != kWsClosed)
    result = Error("WebSocket close failed").caused_by(impl->terminal->chain());
  impl->writing = false;
  impl->shutdown();
  // The shut socket ends the reader's read: it is joined here.
  (void)co_await impl->reader.join_for(kReaderEndLimit);
  co_return result;
}

WebSocket::Clock::time_point WebSocket::last_received() const noexcept { return impl_->last; }
bool WebSocket::is_open() const noexcept { return impl_->open; }

}  // namespace common::net
