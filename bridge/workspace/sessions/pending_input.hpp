// The bounded queue between the tasks that receive viewer commands and page
// inputs and the one task that carries them out. Consecutive pointer moves of
// one stream and consecutive wheel steps at one point fold into the newest
// entry; beyond 32 waiting entries new ones are refused.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "common/async/notify.hpp"
#include "common/json/value.hpp"

namespace bridge::pending_input {

using common::json::Value;

inline constexpr std::size_t capacity = 32;
// The largest wheel delta a page input may carry.
inline constexpr double max_wheel_delta = 2000.0;

// Folds `later` into `earlier` when it is a pointer move of the same stream (the
// newer position replaces the entry) or a wheel step at the same point (the
// deltas add up while they stay within +-2000). True when folded.
bool merge_pointer(Value& earlier, const Value& later);

// Clones share one queue.
class PendingInput {
public:
  PendingInput();

  // Queues `value` or folds it into the newest entry; false when refused (the
  // value is dropped). Never waits.
  bool push(Value value) const;
  // Drops every queued entry and queues `value` alone.
  void replace(Value value) const;
  // The oldest entry, waiting for one. Cancelling the wait loses nothing.
  boost::asio::awaitable<Value> next() const;

  std::size_t size() const;

private:
  struct Entries {
    mutable std::mutex mu;
    std::deque<Value> queue;
  };
  std::shared_ptr<Entries> entries_;
  mutable common::async::Notify wake_;
};

}  // namespace bridge::pending_input
