// Waiting, bounded, for something another thread, process or task does: the one
// poll loop of every component's tests. The limits are scaled by
// ORVELLA_TEST_TIME_FACTOR, which CTest gives every test: the tree's factor (3
// under the sanitizers, where everything runs several times slower) times the
// load factor scripts/test sets for a loaded machine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace test_support {

// ORVELLA_TEST_TIME_FACTOR as a whole number, at least 1.
inline int time_factor() {
  const char* value = std::getenv("ORVELLA_TEST_TIME_FACTOR");
  const int factor = value ? std::atoi(value) : 1;
  return factor > 1 ? factor : 1;
}

// `limit` as this tree's tests may take it.
inline std::chrono::steady_clock::duration scaled(std::chrono::steady_clock::duration limit) {
  return limit * time_factor();
}

inline constexpr std::chrono::milliseconds kEventuallyLimit{5000};
// Between two checks: short, since most conditions hold within a few.
inline constexpr std::chrono::milliseconds kEventuallyPause{5};

// Checks `done` until it holds or the (scaled) limit has passed; true when it held.
template <class F>
bool eventually(F&& done, std::chrono::steady_clock::duration limit = kEventuallyLimit) {
  const auto end = std::chrono::steady_clock::now() + scaled(limit);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(kEventuallyPause);
  }
}

// The same on `io`, whose handlers run between the checks: for state that the
// tasks of `io` change.
inline bool eventually(boost::asio::io_context& io, const std::function<bool()>& done,
                       std::chrono::steady_clock::duration limit = kEventuallyLimit) {
  const auto end = std::chrono::steady_clock::now() + scaled(limit);
  io.restart();
  for (;;) {
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    // One handler, or a pause when none is ready (or none is left).
    if (io.run_one_for(std::min<std::chrono::steady_clock::duration>(kEventuallyPause, end - now)) == 0 &&
        io.stopped()) {
      std::this_thread::sleep_for(kEventuallyPause);
      io.restart();
    }
  }
}

// The same inside a coroutine, for a check that itself waits (asks a helper
// process, say): `done` is awaited until it holds or the (scaled) limit has
// passed, with `pause` between two checks; the other tasks on the executor run
// meanwhile. True when it held.
inline boost::asio::awaitable<bool> co_eventually(std::function<boost::asio::awaitable<bool>()> done,
                                                  std::chrono::steady_clock::duration limit,
                                                  std::chrono::steady_clock::duration pause) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + scaled(limit);
  for (;;) {
    auto check = done();
    if (co_await std::move(check)) co_return true;
    if (std::chrono::steady_clock::now() >= end) co_return false;
    timer.expires_after(pause);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

// The same for state that the other tasks on the coroutine's executor change.
inline boost::asio::awaitable<bool> co_eventually(std::function<bool()> done,
                                                  std::chrono::steady_clock::duration limit = kEventuallyLimit) {
  std::function<boost::asio::awaitable<bool>()> check = [done = std::move(done)]() -> boost::asio::awaitable<bool> {
    co_return done();
  };
  auto waited = co_eventually(std::move(check), limit, std::chrono::milliseconds(1));
  co_return co_await std::move(waited);
}

}  // namespace test_support
