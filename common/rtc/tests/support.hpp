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
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// A configuration for our peer connections over 127.0.0.1 alone.
inline rtc::Configuration loopback() {
  rtc::Configuration c;
  c.local_addresses = {"127.0.0.1"};
  c.description_limit = description_limit();
  return c;
}

inline std::string describe(const common::Error& e) { return e.chain(); }

// True when `result` holds a value; otherwise the test fails with its error.
template <class Result>
bool succeeded(const Result& result) {
  if (!result.ok()) ADD_FAILURE() << result.error().chain();
  return result.ok();
}

// What a data channel has reported.
struct ChannelLog {
  bool open = false;
  bool closed = false;
  // The channel's own state when its closed event came: closed when the far side answered the
  // close (its stream reset), still closing when the stop delivered the event without an answer.
  std::optional<rtc::DataChannelState> state_at_close;
  std::chrono::steady_clock::time_point closed_at;
  int low = 0;  // buffered-amount-low events
  std::vector<rtc::DataChannelMessage> messages;
};

// Records the events of `ch` in `log`, notifying `sig` after each.
inline void log_channel(const std::shared_ptr<rtc::DataChannel>& ch, ChannelLog& log, Signal& sig) {
  ch->set_handler([&log, &sig, weak = std::weak_ptr<rtc::DataChannel>(ch)](const rtc::DataChannelEvent& e) {
    using K = rtc::DataChannelEvent::Kind;
    if (e.kind == K::open) log.open = true;
    if (e.kind == K::closed) {
      log.closed = true;
      log.closed_at = std::chrono::steady_clock::now();
      if (auto channel = weak.lock()) log.state_at_close = channel->state();
    }
    if (e.kind == K::message) log.messages.push_back(e.message);
    if (e.kind == K::buffered_amount_low) ++log.low;
    sig.notify();
  });
}


#define RTC_SKIP_WITHOUT_PLUGINS()                                              \
  do {                                                                          \
    if (auto ready = rtc::available(); !ready)                    \
      ORVELLA_SKIP_UNLESS_REQUIRED("GStreamer plugin missing: " << ready.error().message()); \
  } while (0)

}  // namespace rtc_test
