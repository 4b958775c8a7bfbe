// A channel for exactly one value.
//
// The sender sends once (from any thread); the receiver awaits the value, or
// std::nullopt when the sender was dropped without sending.
#pragma once

#include "common/async/wait_list.hpp"
#include "common/core/error.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace common::async {

namespace detail {

template <class T>
struct OneshotState {
  detail::WakeMutex mu;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitList waiters;
};

}  // namespace detail

template <class T>
class OneshotSender {
public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Hands the value over. Fails with "channel closed" when the receiver is gone
  // or a value was already sent.
  Result<void> send(T value) {
    if (!s_) return fail("channel closed");
    auto s = std::move(s_);
    std::lock_guard lock(s->mu);
    s->sender_alive = false;
    s->waiters.notify_all();
    if (!s->receiver_alive) return fail("channel closed");
    s->value.emplace(std::move(value));
    return {};
  }

  // True once the receiver is gone.
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return !s_->receiver_alive;
  }

private:
  void release() {
    if (!s_) return;
    // The state may be ours alone: it must outlive the lock taken on its mutex.
    auto s = std::move(s_);
    std::lock_guard lock(s->mu);
    s->sender_alive = false;
    s->waiters.notify_all();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // The value, or std::nullopt when the sender is gone without sending (or the
  // value was already taken).
  awaitable<std::optional<T>> recv() {
    auto s = s_;
    for (;;) {
      co_await throw_if_cancelled();
      {
        std::lock_guard lock(s->mu);
        if (s->value) {
          std::optional<T> out = std::move(s->value);
          s->value.reset();
          co_return out;
        }
        if (!s->sender_alive) co_return std::nullopt;
      }
      co_await s->waiters.wait(s->mu, [&] { return s->value.has_value() || !s->sender_alive; });
    }
  }

  // The value if it has arrived.
  std::optional<T> try_recv() {
    std::lock_guard lock(s_->mu);
    std::optional<T> out = std::move(s_->value);
    s_->value.reset();
    return out;
  }

private:
  void release() {
    if (!s_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_alive = false;
      dropped = std::move(s_->value);
    }
    s_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
struct Oneshot {
  OneshotSender<T> sender;
  OneshotReceiver<T> receiver;
};

template <class T>
Oneshot<T> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace common::async
