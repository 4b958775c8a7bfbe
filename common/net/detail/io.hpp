// Internal helpers of the network clients: deadlines around awaitables,
// direct TCP connections and the stream every client connection runs on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <type_traits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "common/core/error.hpp"

namespace common::net::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

inline Deadline deadline_after(std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) return std::nullopt;
  return Clock::now() + *timeout;
}

// Runs `op` until it completes or the deadline passes; in the latter case `op`
// is cancelled at its current wait and `on_timeout` is returned.
template <class T>
asio::awaitable<Result<T>> with_deadline(asio::awaitable<Result<T>> op, Deadline deadline, Error on_timeout) {
  if (!deadline) co_return co_await std::move(op);
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  auto r = co_await (std::move(op) || timer.async_wait(use_tuple));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return on_timeout;
}

// Resolves `host` (a name, or an address without brackets) and connects to the
// addresses in order until one accepts, keeping the last error. Proxies are
// never used.
asio::awaitable<Result<asio::ip::tcp::socket>> connect_tcp(const std::string& host, std::uint16_t port,
                                                           bool no_delay);

// The kind of a failed socket step: a reset, refused, aborted, broken or closed
// connection is ErrorKind::unreachable, anything else has no kind.
ErrorKind kind_of_socket_error(const boost::system::error_code& ec);

// "host:port" with IPv6 brackets, for error texts.
std::string host_port(const std::string& host, std::uint16_t port, bool ipv6);

// Injected failures, for the tests only. Once armed with n, the steps of every
// client in the process (TCP connects, TLS handshakes, socket reads and
// writes) are counted from 1 and the n-th and every later one fails with the
// "injected fault" error, until disarmed. Unarmed, a step costs one relaxed
// atomic load and nothing else changes.
enum class FaultStep { connect, tls_handshake, read, write };

inline std::atomic<bool> fault_armed{false};

// Arms the n-th step (n >= 1) and resets the count; 0 disarms.
void arm_fault(std::size_t n);
// Whether the armed step was reached.
bool fault_fired();
const boost::system::error_category& fault_category();

boost::system::error_code count_fault_step(FaultStep step);

// The failure of this step, if one is injected.
inline boost::system::error_code injected_fault(FaultStep step) {
  if (!fault_armed.load(std::memory_order_relaxed)) return {};
  return count_fault_step(step);
}

// The stream under every client connection: passes everything to `Next`
// (a beast::tcp_stream) and fails a read or write that a test injected.
template <class Next>
class FaultStream {
public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;
  // What asio's TLS stream asks of the layer under it.
  using lowest_layer_type = typename Next::socket_type;

  template <class Arg, std::enable_if_t<!std::is_same_v<std::decay_t<Arg>, FaultStream>, int> = 0>
  explicit FaultStream(Arg&& arg) : next_(std::forward<Arg>(arg)) {}
  FaultStream(FaultStream&&) = default;
  FaultStream& operator=(FaultStream&&) = default;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
  const lowest_layer_type& lowest_layer() const noexcept { return next_.socket(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (auto ec = injected_fault(FaultStep::read)) return fail(std::move(handler), ec);
          next_.async_read_some(b, std::move(handler));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (auto ec = injected_fault(FaultStep::write)) return fail(std::move(handler), ec);
          next_.async_write_some(b, std::move(handler));
        },
        token, buffers);
  }

private:
  template <class Handler>
  void fail(Handler handler, boost::system::error_code ec) {
    asio::post(next_.get_executor(), boost::beast::bind_front_handler(std::move(handler), ec, std::size_t{0}));
  }
  Next next_;
};

// A plain WebSocket connection closes its TCP stream as usual.
template <class Next>
void teardown(boost::beast::role_type role, FaultStream<Next>& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, FaultStream<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace common::net::detail
