// Multi-producer, single-consumer queues.
//
// unbounded_channel<T>(): sending never waits; it fails once the receiver is
// gone (dropped or closed). The receiver sees the end (std::nullopt) once every
// sender is gone and the queue is empty.
//
// bounded_channel<T>(capacity): `send` waits for room, `try_send` tells a full
// queue from a closed one, `send_blocking` waits on a plain thread (never call
// it on a thread that runs the I/O context: it would block that thread).
//
// Senders may be used from any thread. A cancelled `recv` or `send` throws
// operation_aborted and leaves the queue as it was.
#pragma once

#include "common/async/wait_list.hpp"
#include "common/core/error.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace common::async {

// The failure text of a send on a channel whose receiver is gone.
inline constexpr const char* kChannelClosed = "channel closed";

enum class TrySend { sent, full, closed };

namespace detail {

template <class T>
struct QueueState {
  detail::WakeMutex mu;
  std::deque<T> items;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_open = true;
  WaitList receivers;  // the receiver waiting for an item or the end
  WaitList senders_waiting;  // senders waiting for room
  std::condition_variable_any room;  // blocking senders waiting for room

  bool full() const { return capacity != 0 && items.size() >= capacity; }
  bool finished() const { return items.empty() && senders == 0; }

  // Drops every queued item outside the lock.
  void close_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mu);
      if (!receiver_open) return;
      receiver_open = false;
      dropped.swap(items);
      senders_waiting.notify_all();
    }
    room.notify_all();
  }

  void add_sender() {
    std::lock_guard lock(mu);
    ++senders;
  }

  void drop_sender() {
    std::lock_guard lock(mu);
    if (--senders == 0) receivers.notify_all();
  }

  // Under the lock: room and an open receiver.
  TrySend push_locked(T& value) {
    if (!receiver_open) return TrySend::closed;
    if (full()) return TrySend::full;
    items.push_back(std::move(value));
    receivers.notify_all();
    return TrySend::sent;
  }
};

template <class T>
class SenderBase {
public:
  explicit SenderBase(std::shared_ptr<QueueState<T>> s) : s_(std::move(s)) {}
  SenderBase(const SenderBase& o) : s_(o.s_) {
    if (s_) s_->add_sender();
  }
  SenderBase(SenderBase&& o) noexcept = default;
  SenderBase& operator=(const SenderBase& o) {
    if (this != &o) {
      SenderBase copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  SenderBase& operator=(SenderBase&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~SenderBase() { release(); }

  // True once the receiver is gone: every later send fails.
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return !s_->receiver_open;
  }

protected:
  void release() {
    if (s_) {
      s_->drop_sender();
      s_.reset();
    }
  }
  std::shared_ptr<QueueState<T>> s_;
};

}  // namespace detail

template <class T>
class Receiver {
public:
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      if (s_) s_->close_receiver();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (s_) s_->close_receiver();
  }

  // The next item, or std::nullopt once every sender is gone and nothing is
  // queued (or after close()).
  awaitable<std::optional<T>> recv() {
    auto s = s_;
    for (;;) {
      co_await throw_if_cancelled();
      std::optional<T> out;
      {
        std::lock_guard lock(s->mu);
        if (!s->items.empty()) {
          out.emplace(std::move(s->items.front()));
          s->items.pop_front();
          s->senders_waiting.notify_one();
        } else if (s->senders == 0 || !s->receiver_open) {
          co_return std::nullopt;
        }
      }
      if (out) {
        s->room.notify_one();
        co_return out;
      }
      co_await s->receivers.wait(s->mu, [&] { return !s->items.empty() || s->senders == 0 || !s->receiver_open; });
    }
  }

  // An item if one is queued now.
  std::optional<T> try_recv() {
    std::optional<T> out;
    {
      std::lock_guard lock(s_->mu);
      if (s_->items.empty()) return std::nullopt;
      out.emplace(std::move(s_->items.front()));
      s_->items.pop_front();
      s_->senders_waiting.notify_one();
    }
    s_->room.notify_one();
    return out;
  }

  // Refuses further sends and drops what is queued; recv() then reports the end.
  void close() { s_->close_receiver(); }

private:
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
class UnboundedSender : public detail::SenderBase<T> {
public:
  using detail::SenderBase<T>::SenderBase;

  // Queues the value; never waits. Fails with kChannelClosed once the receiver is gone.
  Result<void> send(T value) const {
    auto& s = this->s_;
    if (!s) return fail(kChannelClosed);
    std::lock_guard lock(s->mu);
    if (s->push_locked(value) != TrySend::sent) return fail(kChannelClosed);
    return {};
  }
};

template <class T>
class BoundedSender : public detail::SenderBase<T> {
public:
  using detail::SenderBase<T>::SenderBase;

  // Queues the value when there is room now.
  TrySend try_send(T value) const {
    auto& s = this->s_;
    if (!s) return TrySend::closed;
    std::lock_guard lock(s->mu);
    return s->push_locked(value);
  }

  // Waits for room, then queues the value. Fails with kChannelClosed once the
  // receiver is gone (also while waiting).
  awaitable<Result<void>> send(T value) const {
    auto s = this->s_;
    if (!s) co_return fail(kChannelClosed);
    for (;;) {
      co_await throw_if_cancelled();
      {
        std::lock_guard lock(s->mu);
        switch (s->push_locked(value)) {
          case TrySend::sent: co_return Result<void>{};
          case TrySend::closed: co_return fail(kChannelClosed);
          case TrySend::full: break;
        }
      }
      co_await s->senders_waiting.wait(s->mu, [&] { return !s->receiver_open || !s->full(); });
      // Room that this sender does not take (it was cancelled meanwhile) must
      // reach the next sender: pass the wake on before rechecking.
      auto state = co_await asio::this_coro::cancellation_state;
      if (detail::cancelled(state)) {
        std::lock_guard lock(s->mu);
        if (!s->full()) s->senders_waiting.notify_one();
      }
    }
  }

  // The same for a plain thread: blocks until there is room or the receiver is gone.
  Result<void> send_blocking(T value) const {
    auto& s = this->s_;
    if (!s) return fail(kChannelClosed);
    std::unique_lock lock(s->mu);
    s->room.wait(lock, [&] { return !s->receiver_open || !s->full(); });
    if (s->push_locked(value) != TrySend::sent) return fail(kChannelClosed);
    return {};
  }
};

template <class T>
struct Unbounded {
  UnboundedSender<T> sender;
  Receiver<T> receiver;
};

template <class T>
struct Bounded {
  BoundedSender<T> sender;
  Receiver<T> receiver;
};

template <class T>
Unbounded<T> unbounded_channel() {
  auto s = std::make_shared<detail::QueueState<T>>();
  return {UnboundedSender<T>(s), Receiver<T>(s)};
}

// `capacity` must be at least 1.
template <class T>
Bounded<T> bounded_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::QueueState<T>>();
  s->capacity = capacity == 0 ? 1 : capacity;
  return {BoundedSender<T>(s), Receiver<T>(s)};
}

}  // namespace common::async
