// Timers: sleeping, periodic ticks, a time limit around any awaitable, and a
// wait that never ends.
#pragma once

#include "common/async/select.hpp"
#include "common/async/wait_list.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace common::async {

using Clock = std::chrono::steady_clock;

inline awaitable<void> sleep_until(Clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::use_awaitable);
}

inline awaitable<void> sleep(Clock::duration d) { return sleep_until(Clock::now() + d); }

// A branch that is never ready: it ends only when cancelled (its wait then
// throws operation_aborted), as a select's disabled branch does. It holds a
// timer, so it keeps its io_context running as any pending wait does.
template <class T = void>
awaitable<T> never() {
  asio::steady_timer timer(co_await asio::this_coro::executor, Clock::time_point::max());
  for (;;) co_await timer.async_wait(asio::use_awaitable);
}

// Periodic ticks at start, start + period, start + 2 period, ... The first tick
// comes at once. Ticks that fall due while the owner is held up are not
// skipped: they come back to back when it asks again.
class Interval {
public:
  Interval(asio::any_io_executor ex, Clock::duration period, Clock::time_point start = Clock::now())
      : timer_(std::move(ex)), period_(period), next_(start) {}

  // Waits for the next tick and returns when it was due.
  awaitable<Clock::time_point> tick() {
    co_await throw_if_cancelled();
    if (Clock::now() < next_) {
      timer_.expires_at(next_);
      co_await timer_.async_wait(asio::use_awaitable);
    }
    const auto due = next_;
    next_ += period_;
    co_return due;
  }

  Clock::duration period() const noexcept { return period_; }

private:
  asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point next_;
};

// Runs `op` under a time limit. The result is std::optional<T> (bool for
// awaitable<void>): empty (false) when the limit passed first, in which case
// `op` was cancelled at the wait where it stood. When `op` finishes in the same
// step as the limit, `op` wins.
template <class T>
auto with_deadline(Clock::time_point deadline, awaitable<T> op)
    -> awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> {
  auto r = co_await select(Order::biased, std::move(op), sleep_until(deadline));
  if constexpr (std::is_void_v<T>) {
    co_return r.index() == 0;
  } else {
    if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
    co_return std::optional<T>();
  }
}

template <class T>
auto with_timeout(Clock::duration limit, awaitable<T> op) {
  return with_deadline(Clock::now() + limit, std::move(op));
}

}  // namespace common::async
