// A set of tasks with one owner.
//
// Every task spawned into (or handed to) the set belongs to it until it ends,
// so that its owner can stop them all: abort_all() asks each to stop,
// join_all() waits for every one to end, shutdown() does both under a time
// limit. Dropping the set aborts the tasks still running (as a ScopedTask
// does); their frames end at the wait where they stand.
//
// What becomes of an ended task depends on the set:
//  - Ended::joined: it waits in the set until join_next() takes its result;
//  - Ended::dropped: it leaves the set at once, and a failure of it is
//    reported through the task error reporter, as for a detached task.
//
// The set may be used from any thread; tasks end on their own strands.
#pragma once

#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "common/async/wait_list.hpp"
#include "common/core/error.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace common::async {

enum class Ended { joined, dropped };

template <class T>
class TaskSet {
public:
  using Value = typename JoinHandle<T>::Value;

  explicit TaskSet(asio::any_io_executor ex, Ended ended = Ended::dropped)
      : ex_(std::move(ex)), core_(std::make_shared<Core>(ended)) {}
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&& o) noexcept {
    if (this != &o) {
      abort_all();
      ex_ = std::move(o.ex_);
      core_ = std::move(o.core_);
    }
    return *this;
  }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  // Starts `body` on its own strand over the set's executor.
  void spawn(awaitable<T> body, std::string name = "task") {
    std::uint64_t key;
    {
      std::lock_guard lock(core_->mu);
      key = core_->next++;
    }
    // Started without our lock: the task may run, and even end, at once. The
    // mark goes with the task's frame, whether or not it ever ran.
    auto task = ::common::async::spawn(ex_, tracked(EndMark(core_, key), std::move(body)), std::move(name));
    JoinHandle<T> gone;
    std::lock_guard lock(core_->mu);
    if (core_->early_ends.erase(key) != 0) {
      if (core_->ended == Ended::dropped) {
        gone = std::move(task);  // released after our lock, as in ended_one
        return;
      }
      core_->ended_keys.push_back(key);
      core_->waiters.notify_all();
    }
    core_->tasks.emplace(key, std::move(task));
  }

  // Takes over a task started elsewhere: aborting the set aborts it, and its
  // failure is reported as a detached task's.
  void adopt(JoinHandle<void> task, std::string name = "task")
    requires std::is_void_v<T>
  {
    if (task.valid()) spawn(joined(ScopedTask<void>(std::move(task)), name), name);
  }

  std::size_t size() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->mu);
    return core_->tasks.size();
  }
  bool empty() const { return size() == 0; }

  // Asks every task to stop; does not wait.
  void abort_all() const {
    if (!core_) return;
    std::lock_guard lock(core_->mu);
    for (const auto& [key, task] : core_->tasks) task.abort();
  }

  // The result of the next task to end (Ended::joined), or std::nullopt when
  // the set holds no task.
  awaitable<std::optional<Result<Value>>> join_next() {
    auto core = core_;
    for (;;) {
      co_await throw_if_cancelled();
      JoinHandle<T> done;
      {
        std::lock_guard lock(core->mu);
        if (core->tasks.empty()) co_return std::nullopt;
        if (!core->ended_keys.empty()) {
          const auto key = core->ended_keys.front();
          core->ended_keys.pop_front();
          auto it = core->tasks.find(key);
          done = std::move(it->second);
          core->tasks.erase(it);
        }
      }
      if (done.valid()) co_return co_await done.join();
      co_await core->waiters.wait(core->mu, [&] { return core->tasks.empty() || !core->ended_keys.empty(); });
    }
  }

  // Waits until no task of the set is running; the results of a joined set
  // are dropped unread (a failure among them is reported).
  awaitable<void> join_all() {
    auto core = core_;
    for (;;) {
      co_await throw_if_cancelled();
      std::vector<JoinHandle<T>> dropped;
      {
        std::lock_guard lock(core->mu);
        for (const auto key : core->ended_keys) {
          auto it = core->tasks.find(key);
          dropped.push_back(std::move(it->second));
          core->tasks.erase(it);
        }
        core->ended_keys.clear();
        if (core->tasks.empty()) co_return;
      }
      dropped.clear();
      co_await core->waiters.wait(core->mu, [&] { return core->tasks.empty() || !core->ended_keys.empty(); });
    }
  }

  // Aborts every task and waits at most `limit` for all of them to end: true
  // when they did. A task still running after it stays in the set (and is
  // aborted again when the set goes).
  awaitable<bool> shutdown(Clock::duration limit) {
    abort_all();
    co_return co_await with_timeout(limit, join_all());
  }

private:
  struct Core {
    explicit Core(Ended e) : ended(e) {}
    const Ended ended;
    detail::WakeMutex mu;
    std::uint64_t next = 0;
    std::map<std::uint64_t, JoinHandle<T>> tasks;
    std::deque<std::uint64_t> ended_keys;
    std::set<std::uint64_t> early_ends;  // ended before spawn() took them in
    detail::WaitList waiters;

    void ended_one(std::uint64_t key) {
      JoinHandle<T> gone;
      std::lock_guard lock(mu);
      auto it = tasks.find(key);
      if (it == tasks.end()) {
        early_ends.insert(key);
        return;
      }
      if (ended == Ended::dropped) {
        gone = std::move(it->second);
        tasks.erase(it);
        // Released after our lock (declared first, destroyed last): a failure
        // nobody joined is reported without it held.
      } else {
        ended_keys.push_back(key);
      }
      waiters.notify_all();
    }
  };

  // Marks its task's end when the task's frame goes (the body returned, threw,
  // was aborted, or never ran). The mark comes before the task's result is
  // set, so a joined set's join_next() waits for that on the handle.
  class EndMark {
  public:
    EndMark(const std::shared_ptr<Core>& core, std::uint64_t key) : core_(core), key_(key) {}
    EndMark(EndMark&& o) noexcept : core_(std::move(o.core_)), key_(o.key_) { o.core_.reset(); }
    EndMark& operator=(EndMark&&) = delete;
    ~EndMark() {
      if (auto core = core_.lock()) core->ended_one(key_);
    }

  private:
    std::weak_ptr<Core> core_;
    std::uint64_t key_;
  };

  // `mark` lives in the frame, as a parameter, from the start.
  static awaitable<T> tracked([[maybe_unused]] EndMark mark, awaitable<T> body) {
    co_return co_await std::move(body);
  }

  static awaitable<void> joined(ScopedTask<void> task, std::string name) {
    auto r = co_await task.join();
    if (!r.ok() && r.error().kind() != ErrorKind::aborted) report_task_error(name, r.error());
  }

  asio::any_io_executor ex_;
  std::shared_ptr<Core> core_;
};

}  // namespace common::async
