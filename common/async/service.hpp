// A service: one task that runs until its owner asks it to stop, and the
// owner's handle on it.
//
// The handle holds the two ways of ending the task and the wait for its end,
// in the order an owner uses them:
//  1. signal(): the stop signal, which the body awaits (StopSignal::recv())
//     and answers by winding down on its own;
//  2. join_for(limit): a bounded wait for that end;
//  3. abort(): when the limit passed, the task is cancelled at the wait where
//     it stands;
//  4. join(): the wait for the aborted task's end.
// shutdown(limit) is the four in that order. Dropping the handle signals and
// aborts at once (it does not wait); a failure of the task that nobody joins
// is reported as a detached task's.
#pragma once

#include "common/async/oneshot.hpp"
#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "common/core/error.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace common::async {

// The body's end of the stop signal: recv() returns once the owner signalled
// or dropped its handle.
using StopSignal = OneshotReceiver<std::monostate>;

class Service {
public:
  Service() = default;
  Service(OneshotSender<std::monostate> stop, JoinHandle<void> task) : stop_(std::move(stop)), task_(std::move(task)) {}
  Service(Service&& o) noexcept : stop_(std::exchange(o.stop_, std::nullopt)), task_(std::move(o.task_)) {}
  Service& operator=(Service&& o) noexcept {
    if (this != &o) {
      end_now();
      stop_ = std::exchange(o.stop_, std::nullopt);
      task_ = std::move(o.task_);
    }
    return *this;
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service() { end_now(); }

  bool valid() const noexcept { return task_.valid(); }
  bool is_finished() const { return task_.is_finished(); }

  // Sends the stop signal: true when this call sent it, false when it had
  // been sent before (or the handle is empty).
  bool signal() {
    if (!stop_) return false;
    auto stop = std::move(*stop_);
    stop_.reset();
    (void)stop.send(std::monostate{});
    return true;
  }

  // Cancels the task at the wait where it stands; does not wait.
  void abort() const { task_.abort(); }

  awaitable<std::optional<Result<void>>> join_for(Clock::duration limit) { return task_.join_for(limit); }
  awaitable<Result<void>> join() { return task_.join(); }

  // Signals, waits at most `limit` for the task's end, then aborts it and
  // waits for that. True when the task ended within the limit. The task is
  // taken out of the handle, which is empty afterwards: the wait does not
  // refer to it. The task's result is discarded.
  awaitable<bool> shutdown(Clock::duration limit) { return stop_and_join(std::move(*this), limit); }

private:
  void end_now() {
    (void)signal();
    abort();
  }

  static awaitable<bool> stop_and_join(Service service, Clock::duration limit) {
    (void)service.signal();
    auto joined = co_await service.join_for(limit);
    if (joined) co_return true;
    service.abort();
    (void)co_await service.join();
    co_return false;
  }

  std::optional<OneshotSender<std::monostate>> stop_;
  JoinHandle<void> task_;
};

// Starts a service on its own strand over `ex`: `make_body` is called at once
// with the stop signal and returns the task's body (a coroutine that takes
// what it needs by value, so that nothing of `make_body` is used after it).
template <class MakeBody>
Service spawn_service(asio::any_io_executor ex, MakeBody&& make_body, std::string name = "service") {
  auto stop = oneshot<std::monostate>();
  awaitable<void> body = std::forward<MakeBody>(make_body)(std::move(stop.receiver));
  auto task = spawn(std::move(ex), std::move(body), std::move(name));
  return Service(std::move(stop.sender), std::move(task));
}

}  // namespace common::async
