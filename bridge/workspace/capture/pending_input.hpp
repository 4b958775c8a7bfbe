// The bounded queues between the tasks that receive viewer commands and page
// inputs and the one task that carries them out. Consecutive pointer moves of
// one stream and consecutive wheel steps at one point fold into the newest
// entry; beyond 32 waiting entries new ones are refused.
//
// One queue type serves three stages, each with its own entry:
//   - a session's queue (SessionQueue): the viewer's commands, read where they
//     arrived as JSON or built typed by the gateway, and the answers of viewer
//     messages that did not read, kept in their turn;
//   - an application task's queue (TaskQueue): the session's openings,
//     detaches and viewer inputs for that application, the inputs' page
//     commands read once by the session;
//   - a page capture's queue (PendingInput): bare page inputs and the
//     capture's first command, as JSON.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "bridge/formats/dom/page_command.hpp"
#include "bridge/formats/session.hpp"
#include "common/async/notify.hpp"
#include "common/json/value.hpp"

namespace bridge::pending_input {

using common::json::Uuid;
using common::json::Value;

inline constexpr std::size_t capacity = 32;
// The largest wheel delta a page input may carry.
inline constexpr double max_wheel_delta = 2000.0;

// Folds `later` into `earlier` when it is a pointer move of the same stream (the
// newer position replaces the entry) or a wheel step at the same point (the
// deltas add up while they stay within +-2000). True when folded.
bool merge_pointer(Value& earlier, const Value& later);

// A viewer input for an application task: its stream and its page command.
struct TaskInput {
  Uuid id;
  dom::formats::PageCommand command;
  friend bool operator==(const TaskInput&, const TaskInput&) = default;
};

// Folds a viewer input into the one before it when both are for one stream
// and their page inputs fold (merge_pointer). True when folded.
bool merge_input(session::formats::ApplicationInput& earlier, const session::formats::ApplicationInput& later);
bool merge_input(TaskInput& earlier, const TaskInput& later);

// The answer to a viewer message that did not read as a Command
// (session::formats::unreadable_answer), queued in its turn.
struct Unreadable {
  session::formats::UnreadableAnswer answer;
  friend bool operator==(const Unreadable&, const Unreadable&) = default;
};

using SessionEntry = std::variant<session::formats::Command, Unreadable>;
// What a session hands one of its application tasks.
using TaskEntry = std::variant<session::formats::ApplicationOpen, TaskInput, session::formats::ApplicationDetach>;

bool fold_page_input(Value& earlier, const Value& later);
bool fold_session_entry(SessionEntry& earlier, const SessionEntry& later);
bool fold_task_entry(TaskEntry& earlier, const TaskEntry& later);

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

using PendingInput = Queue<Value, fold_page_input>;
using SessionQueue = Queue<SessionEntry, fold_session_entry>;
using TaskQueue = Queue<TaskEntry, fold_task_entry>;

}  // namespace bridge::pending_input
