// A mutex for coroutines, held across awaits. Waiters get it in the order they
// asked for it: unlocking hands it straight to the longest waiter.
#pragma once

#include "common/async/wait_list.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace common::async {

class Mutex {
  struct State {
    detail::WakeMutex mu;
    bool locked = false;
    detail::WaitList waiters;

    void unlock() {
      std::lock_guard lock(mu);
      // Ownership passes to the first waiter (it stays locked), else it is free.
      if (!waiters.notify_one()) locked = false;
    }
  };

public:
  // Unlocks when destroyed.
  class Guard {
  public:
    Guard(Guard&& o) noexcept : s_(std::move(o.s_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    void unlock() {
      if (s_) {
        s_->unlock();
        s_.reset();
      }
    }

  private:
    friend class Mutex;
    explicit Guard(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  Mutex() : s_(std::make_shared<State>()) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits for the mutex. A cancelled wait throws operation_aborted and never
  // leaves the mutex held.
  awaitable<Guard> lock() {
    auto s = s_;
    co_await throw_if_cancelled();
    bool handed = true;
    co_await s->waiters.wait(s->mu, [&] {
      if (!s->locked && s->waiters.empty()) {
        s->locked = true;
        handed = false;
      }
      return !handed;
    });
    // Either the mutex was free (taken above) or the last holder handed it over.
    Guard guard(s);
    auto state = co_await asio::this_coro::cancellation_state;
    if (detail::cancelled(state)) {
      guard.unlock();
      detail::throw_aborted();
    }
    co_return guard;
  }

  // Takes the mutex if it is free and nobody waits.
  std::optional<Guard> try_lock() {
    std::lock_guard lock(s_->mu);
    if (s_->locked || !s_->waiters.empty()) return std::nullopt;
    s_->locked = true;
    return Guard(s_);
  }

private:
  std::shared_ptr<State> s_;
};

}  // namespace common::async
