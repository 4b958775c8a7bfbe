// A plain thread with an owner.
//
// For work that blocks in system calls of its own (a capture loop, a read of
// standard input) and so cannot be a task. The thread is named (cut to the 15
// bytes Linux keeps) and joined when its owner goes; the owner first makes the
// body return (a stop flag, a closed channel, a wake-up descriptor), and may
// wait for that end without blocking its own thread.
#pragma once

#include "common/async/timer.hpp"
#include "common/async/wait_list.hpp"
#include "common/core/error.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace common::async {

class OwnedThread {
public:
  OwnedThread() = default;
  // Starts `body` on a thread of its own named `name`; fails when the system
  // gives no thread.
  static Result<OwnedThread> start(std::string name, std::function<void()> body);

  OwnedThread(OwnedThread&&) noexcept = default;
  OwnedThread& operator=(OwnedThread&& o) noexcept;
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;
  // Joins the thread: its body must be about to return.
  ~OwnedThread() { join(); }

  // True from the start until the join.
  bool joinable() const noexcept { return thread_.joinable(); }
  // True once the body has returned.
  bool ended() const;

  // Waits, without blocking the calling thread, until the body has returned
  // (true) or `limit` passed (false).
  awaitable<bool> ended_within(Clock::duration limit);
  // The same for a plain thread: blocks it at most `limit`.
  bool wait_ended(Clock::duration limit);

  // Waits for the body's end, however long it takes.
  void join();

private:
  struct State {
    detail::WakeMutex mu;
    bool ended = false;
    detail::WaitList waiters;
    std::condition_variable_any cv;
  };
  static awaitable<void> wait_for_end(std::shared_ptr<State> s);

  std::shared_ptr<State> s_;
  std::thread thread_;
};

}  // namespace common::async
