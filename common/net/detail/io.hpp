// Internal helpers of the network clients: deadlines around awaitables and
// direct TCP connections.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// "host:port" with IPv6 brackets, for error texts.
std::string host_port(const std::string& host, std::uint16_t port, bool ipv6);

}  // namespace common::net::detail
