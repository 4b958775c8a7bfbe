// A wake-up with a single stored permit: notify_one() wakes one waiting
// coroutine, or, when none waits, lets the next notified() pass at once.
// Several notifications without a waiter still store one permit.
#pragma once

#include "common/async/wait_list.hpp"

#include <memory>
#include <mutex>

namespace common::async {

class Notify {
public:
  Notify() : s_(std::make_shared<State>()) {}

  // Any thread.
  void notify_one() {
    std::lock_guard lock(s_->mu);
    s_->permit = true;
    s_->waiters.notify_all();
  }

  // Waits for the permit and takes it. A cancelled wait leaves the permit.
  awaitable<void> notified() {
    auto s = s_;
    for (;;) {
      co_await throw_if_cancelled();
      {
        std::lock_guard lock(s->mu);
        if (s->permit) {
          s->permit = false;
          co_return;
        }
      }
      co_await s->waiters.wait(s->mu, [&] { return s->permit; });
    }
  }

private:
  struct State {
    detail::WakeMutex mu;
    bool permit = false;
    detail::WaitList waiters;
  };
  std::shared_ptr<State> s_;
};

}  // namespace common::async
