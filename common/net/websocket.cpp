#include "common/net/websocket.hpp"

#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/async/task.hpp"
#include "common/net/detail/io.hpp"
#include "common/net/tls.hpp"
#include "common/net/url.hpp"

namespace common::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using detail::use_tuple;

namespace {

// Control frames waiting for the reader beyond this are dropped (their
// arrival still counts as traffic); the pings among them are answered anyway.
constexpr std::size_t kMaxQueuedControls = 256;
constexpr std::size_t kReadChunk = 64 * 1024;
// How long a close waits for the reader to end once the socket is shut; it
// ends a few handlers later.
constexpr std::chrono::seconds kReaderEndLimit{5};

Error busy(const char* what) { return Error(std::string("a WebSocket ") + what + " is already in progress"); }

}  // namespace

struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  explicit Impl(asio::any_io_executor executor)
      : ex(executor), reader_wake(executor), consumer_wake(executor), last(Clock::now()) {}
  virtual ~Impl() = default;

  enum class Op { text, binary, ping, pong };
  virtual asio::awaitable<beast::error_code> write_frame(Op op, const std::string& data) = 0;
  virtual asio::awaitable<beast::error_code> close_frame(websocket::close_reason reason) = 0;
  virtual void abort_socket() = 0;
  // Starts the reader (`reader` holds it).
  virtual void start_reader() = 0;

  void push(WsMessage m, bool data) {
    if (!data) {
      std::size_t controls = queue.size() - data_pending;
      if (controls >= kMaxQueuedControls) return;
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

  void on_control(websocket::frame_type kind, beast::string_view payload) {
    last = WebSocket::Clock::now();
    if (kind == websocket::frame_type::ping)
      push(WsMessage{WsMessage::Kind::ping, std::string(payload), std::nullopt}, false);
    else if (kind == websocket::frame_type::pong)
      push(WsMessage{WsMessage::Kind::pong, std::string(payload), std::nullopt}, false);
  }

  void shutdown() {
    stopped = true;
    open = false;
    abort_socket();
    reader_wake.cancel();
    consumer_wake.cancel();
  }

  asio::any_io_executor ex;
  asio::steady_timer reader_wake;
  asio::steady_timer consumer_wake;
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

namespace {

template <class Stream>
struct ImplOf final : WebSocket::Impl {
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
      if (auto self = weak.lock()) self->on_control(kind, payload);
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
        self->reader_wake.expires_at(WebSocket::Clock::time_point::max());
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
        self->last = WebSocket::Clock::now();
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
      finish(Error(detail::kind_of_socket_error(ec), "WebSocket read failed").caused_by(ec.message()));
    }
  }

  websocket::stream<Stream> ws;
};

using Stream = detail::FaultStream<beast::tcp_stream>;
using PlainImpl = ImplOf<Stream>;
using TlsImpl = ImplOf<beast::ssl_stream<Stream>>;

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
    co_return Error(detail::kind_of_socket_error(ec), "WebSocket handshake failed").caused_by(ec.message());
  }
  co_return ok();
}

asio::awaitable<Result<std::shared_ptr<WebSocket::Impl>>> connect_now(Url url, WsConnectOptions options) {
  auto ex = co_await asio::this_coro::executor;
  const std::string host = url.host_for_connect();
  const bool is_ip = url.host_kind() == HostKind::ipv4 || url.host_kind() == HostKind::ipv6;
  auto socket = co_await detail::connect_tcp(host, *url.port_or_default(), options.no_delay);
  if (!socket.ok()) co_return std::move(socket).error();

  if (url.scheme() == "wss") {
    auto tls = make_tls_client_context();
    if (!tls.ok()) co_return std::move(tls).error();
    auto impl = std::make_shared<TlsImpl>(ex, Stream(std::move(*socket)), **tls);
    auto& ssl = impl->ws.next_layer();
    ORVELLA_CO_TRY(prepare_tls_session(ssl.native_handle(), host, is_ip));
    auto ec = detail::injected_fault(detail::FaultStep::tls_handshake);
    if (!ec) {
      auto [handshake_ec] = co_await ssl.async_handshake(asio::ssl::stream_base::client, use_tuple);
      ec = handshake_ec;
    }
    if (ec) co_return tls_handshake_error(ssl.native_handle(), url.host(), ec.message());
    ORVELLA_CO_TRY(co_await handshake(impl->ws, url, options));
    impl->start_reader();
    co_return std::shared_ptr<WebSocket::Impl>(impl);
  }
  auto impl = std::make_shared<PlainImpl>(ex, std::move(*socket));
  ORVELLA_CO_TRY(co_await handshake(impl->ws, url, options));
  impl->start_reader();
  co_return std::shared_ptr<WebSocket::Impl>(impl);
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
