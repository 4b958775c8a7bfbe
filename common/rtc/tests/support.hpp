// Helpers shared by the WebRTC layer's tests: running a coroutine with a deadline and awaiting a
// condition that event handlers change.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "common/rtc/rtc.hpp"
#include "tests/support/co_assert.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/require.hpp"
#include "tests/support/run.hpp"

namespace rtc_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Wakes every waiter whenever notify() is called; waiters re-check their condition.
class Signal {
public:
  explicit Signal(asio::any_io_executor ex) : timer_(ex) { timer_.expires_at(asio::steady_timer::time_point::max()); }
  void notify() { timer_.cancel(); }
  // True once `pred` holds; false at the deadline.
  asio::awaitable<bool> wait(std::function<bool()> pred, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    asio::steady_timer guard(timer_.get_executor());
    guard.expires_at(deadline);
    guard.async_wait([this](auto ec) { if (!ec) notify(); });
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      timer_.expires_at(asio::steady_timer::time_point::max());
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return true;
  }

private:
  asio::steady_timer timer_;
};

using test_support::run;

// The layer's limit on creating or applying a description, scaled as every wait of the tests is:
// on a loaded machine (or under the sanitizers) webrtcbin's task thread gets its turn late.
inline std::chrono::milliseconds description_limit() {
  return rtc::kDescriptionLimit * test_support::time_factor();
}

inline std::string describe(const common::Error& e) { return e.chain(); }


#define RTC_SKIP_WITHOUT_PLUGINS()                                              \
  do {                                                                          \
    if (auto ready = rtc::available(); !ready)                    \
      ORVELLA_SKIP_UNLESS_REQUIRED("GStreamer plugin missing: " << ready.error().message()); \
  } while (0)

}  // namespace rtc_test
