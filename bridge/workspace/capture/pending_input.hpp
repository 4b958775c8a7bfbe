// The bounded queue between the tasks that hand a capture its commands and
// the one task that carries them out, and the capture's own entries.
// Consecutive pointer moves of one stream and consecutive wheel steps at one
// point fold into the newest entry; beyond 32 waiting entries new ones are
// refused. The session's and the application task's queues are of the same
// type, with entries of their own (workspace/sessions/queues.hpp).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "bridge/formats/dom/page_command.hpp"
#include "common/async/notify.hpp"
#include "common/json/value.hpp"

namespace bridge::pending_input {

using common::json::Uuid;
using common::json::Value;

inline constexpr std::size_t capacity = 32;
// The largest wheel delta a page input may carry.
inline constexpr double max_wheel_delta = 2000.0;

// Folds `later` into `earlier` when it is a pointer move of the same stream (the
// newer input replaces the entry) or a wheel step at the same point (the
// deltas add up while they stay within +-2000). The members compared are the
// commands as they arrived, so inputs that did not read fold as they would
// have; a read scroll takes the sums too. True when folded; nothing changes
// otherwise.
bool fold_input(dom::formats::PageInput& earlier, const dom::formats::PageInput& later);
// fold_input of two page commands that are both inputs.
bool fold_command(dom::formats::PageCommand& earlier, const dom::formats::PageCommand& later);

// The capture's opening operation: a command with the id its
// "operation-result" answers to; a command that did not read is answered with
// its read error.
struct CaptureOperation {
  Uuid id;
  common::Result<dom::formats::PageCommand> command = common::fail("no command");
};

// What a capture is handed: a viewer's page command, or an operation.
using CaptureEntry = std::variant<dom::formats::PageCommand, CaptureOperation>;

bool fold_capture_entry(CaptureEntry& earlier, const CaptureEntry& later);

// A queue of `Entry`; `Fold` folds a new entry into the newest one. Clones
// share one queue.
template <class Entry, bool (*Fold)(Entry&, const Entry&)>
class Queue {
public:
  using entry_type = Entry;

  Queue() : entries_(std::make_shared<Entries>()) {}

  // Queues `entry` or folds it into the newest entry; false when refused (the
  // entry is dropped). Never waits.
  bool push(Entry entry) const {
    {
      std::lock_guard lock(entries_->mu);
      auto& queue = entries_->queue;
      if (!queue.empty()) {
        if (Fold(queue.back(), entry)) return true;
        if (queue.size() >= capacity) return false;
      }
      queue.push_back(std::move(entry));
    }
    wake_.notify_one();
    return true;
  }

  // Drops every queued entry and queues `entry` alone.
  void replace(Entry entry) const {
    {
      std::lock_guard lock(entries_->mu);
      entries_->queue.clear();
      entries_->queue.push_back(std::move(entry));
    }
    wake_.notify_one();
  }

  // The oldest entry, waiting for one. Cancelling the wait loses nothing.
  boost::asio::awaitable<Entry> next() const {
    auto entries = entries_;
    auto wake = wake_;
    for (;;) {
      {
        std::lock_guard lock(entries->mu);
        if (!entries->queue.empty()) {
          Entry out = std::move(entries->queue.front());
          entries->queue.pop_front();
          co_return out;
        }
      }
      co_await wake.notified();
    }
  }

  std::size_t size() const {
    std::lock_guard lock(entries_->mu);
    return entries_->queue.size();
  }

private:
  struct Entries {
    mutable std::mutex mu;
    std::deque<Entry> queue;
  };
  std::shared_ptr<Entries> entries_;
  mutable common::async::Notify wake_;
};

using PendingInput = Queue<CaptureEntry, fold_capture_entry>;

}  // namespace bridge::pending_input
