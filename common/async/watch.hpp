// A watched value: one writer, any number of readers. Readers see the latest
// value and can wait for a change; the channel is closed once the writer is gone.
#pragma once

#include "common/async/wait_list.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace common::async {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  detail::WakeMutex mu;
  T value;
  std::uint64_t version = 0;
  bool writer_alive = true;
  WaitList waiters;
};

}  // namespace detail

template <class T>
class WatchReceiver {
public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->mu);
    seen_ = s_->version;
  }

  // A copy of the latest value; does not mark it seen.
  T get() const {
    std::lock_guard lock(s_->mu);
    return s_->value;
  }

  // A copy of the latest value, marked seen.
  T get_and_mark_seen() {
    std::lock_guard lock(s_->mu);
    seen_ = s_->version;
    return s_->value;
  }

  // True when a value was written since this reader last marked one seen.
  bool has_changed() const {
    std::lock_guard lock(s_->mu);
    return s_->version != seen_;
  }

  bool is_closed() const {
    std::lock_guard lock(s_->mu);
    return !s_->writer_alive;
  }

  // Waits for a value not yet seen and marks it seen: true. False once the
  // writer is gone and nothing unseen remains.
  awaitable<bool> changed() {
    auto s = s_;
    for (;;) {
      co_await throw_if_cancelled();
      {
        std::lock_guard lock(s->mu);
        if (s->version != seen_) {
          seen_ = s->version;
          co_return true;
        }
        if (!s->writer_alive) co_return false;
      }
      co_await s->waiters.wait(s->mu, [&] { return s->version != seen_ || !s->writer_alive; });
    }
  }

  // Waits until the value satisfies `pred` (checked on the current value first)
  // and returns a copy of it; std::nullopt once the writer is gone and the last
  // value does not satisfy it.
  template <class Pred>
  awaitable<std::optional<T>> wait_for(Pred pred) {
    auto s = s_;
    for (;;) {
      co_await throw_if_cancelled();
      {
        std::lock_guard lock(s->mu);
        seen_ = s->version;
        if (pred(static_cast<const T&>(s->value))) co_return std::optional<T>(s->value);
        if (!s->writer_alive) co_return std::nullopt;
      }
      co_await s->waiters.wait(s->mu, [&] { return s->version != seen_ || !s->writer_alive; });
    }
  }

private:
  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~WatchSender() { release(); }

  // Stores the value and wakes every reader waiting for a change. Any thread.
  void send(T value) {
    std::optional<T> old;  // destroyed outside the lock
    {
      std::lock_guard lock(s_->mu);
      old.emplace(std::exchange(s_->value, std::move(value)));
      ++s_->version;
      s_->waiters.notify_all();
    }
  }

  // Changes the value in place under the lock, then wakes the readers.
  template <class F>
  void modify(F f) {
    std::lock_guard lock(s_->mu);
    f(s_->value);
    ++s_->version;
    s_->waiters.notify_all();
  }

  T get() const {
    std::lock_guard lock(s_->mu);
    return s_->value;
  }

  // A new reader that has seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(s_); }

private:
  void release() {
    if (!s_) return;
    // The state may be ours alone: it must outlive the lock taken on its mutex.
    auto s = std::move(s_);
    std::lock_guard lock(s->mu);
    s->writer_alive = false;
    s->waiters.notify_all();
  }
  std::shared_ptr<detail::WatchState<T>> s_;
};

template <class T>
struct Watch {
  WatchSender<T> sender;
  WatchReceiver<T> receiver;
};

template <class T>
Watch<T> watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s)};
}

}  // namespace common::async
