// Tasks: coroutines started on an executor, each with a handle.
//
// spawn() returns a JoinHandle; dropping it leaves the task running (detached),
// and a failure of a task nobody joins is reported through the task error
// reporter instead of being lost. spawn_scoped() returns a ScopedTask, which
// aborts the task when dropped.
//
// abort() asks the task to stop and does not wait: the wait where the task
// stands is cancelled and the task ends there (its next await throws
// operation_aborted). join() waits for the end and gives the task's result;
// a task that returns Result<T> is joined as Result<T>, one that returns T as
// Result<T>. An aborted task joins as the error kTaskAborted (of kind
// ErrorKind::aborted), a task that threw as "task failed: <what>".
//
// Each task runs on its own strand over the given executor, so its abort is
// never delivered while it is running on another thread.
#pragma once

#include "common/async/timer.hpp"
#include "common/async/wait_list.hpp"
#include "common/core/error.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace common::async {

inline constexpr const char* kTaskAborted = "task aborted";

// Receives the failure of a task that ended while nobody held its handle, or
// whose handle was dropped after it failed without being joined. The default
// writes an error line through spdlog. Set it once at start.
using TaskErrorReporter = std::function<void(std::string_view task_name, const Error& error)>;
void set_task_error_reporter(TaskErrorReporter reporter);
void report_task_error(std::string_view task_name, const Error& error);

namespace detail {

template <class T>
struct Flatten {
  using type = T;
};
template <class T>
struct Flatten<Result<T>> {
  using type = T;
};

Error task_exception_error(const std::exception_ptr& e);

template <class T>
class TaskState : public std::enable_shared_from_this<TaskState<T>> {
public:
  using Value = typename Flatten<T>::type;

  TaskState(asio::any_io_executor strand, std::string name)
      : strand_(std::move(strand)), name_(std::move(name)) {}

  static void start(const std::shared_ptr<TaskState>& self, awaitable<T> body) {
    asio::co_spawn(self->strand_, run(self, std::move(body)),
                   detail::with_slot(self->signal_.slot(), [self](std::exception_ptr e) {
                     if (!e) return;
                     if (is_cancellation(e) && self->abort_requested_.load())
                       self->finish(fail(ErrorKind::aborted, kTaskAborted));
                     else
                       self->finish(task_exception_error(e));
                   }));
  }

  void abort() {
    abort_requested_.store(true);
    asio::post(strand_, [self = this->weak_from_this()] {
      if (auto s = self.lock()) s->signal_.emit(asio::cancellation_type::terminal);
    });
  }

  bool finished() const {
    std::lock_guard lock(mu_);
    return result_.has_value() || taken_;
  }

  awaitable<Result<Value>> join([[maybe_unused]] std::shared_ptr<TaskState> keep_alive) {
    for (;;) {
      co_await throw_if_cancelled();
      {
        std::lock_guard lock(mu_);
        if (taken_) co_return fail("task already joined");
        if (result_) {
          taken_ = true;
          Result<Value> out = std::move(*result_);
          result_.reset();
          co_return out;
        }
      }
      co_await joiners_.wait(mu_, [&] { return result_.has_value() || taken_; });
    }
  }

  // The handle is gone: a failure nobody will see is reported.
  void release() {
    std::optional<Error> lost;
    {
      std::lock_guard lock(mu_);
      handle_alive_ = false;
      if (result_ && !result_->ok() && !taken_ && !aborted_error(*result_)) lost = result_->error();
    }
    if (lost) report_task_error(name_, *lost);
  }

private:
  static awaitable<void> run(std::shared_ptr<TaskState> self, awaitable<T> body) {
    if (self->abort_requested_.load()) {
      self->finish(fail(ErrorKind::aborted, kTaskAborted));
      co_return;
    }
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      self->finish(Result<void>{});
    } else {
      T v = co_await std::move(body);
      self->finish(Result<Value>(std::move(v)));
    }
  }

  static bool aborted_error(const Result<Value>& r) { return !r.ok() && r.error().kind() == ErrorKind::aborted; }

  void finish(Result<Value> r) {
    std::optional<Error> lost;
    {
      std::lock_guard lock(mu_);
      if (result_ || taken_) return;
      if (!handle_alive_ && !r.ok() && !aborted_error(r)) lost = r.error();
      result_.emplace(std::move(r));
      joiners_.notify_all();
    }
    if (lost) report_task_error(name_, *lost);
  }

  asio::any_io_executor strand_;
  std::string name_;
  asio::cancellation_signal signal_;
  std::atomic<bool> abort_requested_{false};
  mutable detail::WakeMutex mu_;
  std::optional<Result<Value>> result_;
  bool taken_ = false;
  bool handle_alive_ = true;
  WaitList joiners_;
};

}  // namespace detail

template <class T>
class JoinHandle {
public:
  using Value = typename detail::Flatten<T>::type;

  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> s) : s_(std::move(s)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& o) noexcept {
    if (this != &o) {
      detach();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle() { detach(); }

  bool valid() const noexcept { return s_ != nullptr; }

  // Asks the task to stop at the wait where it stands; does not wait for it.
  void abort() const {
    if (s_) s_->abort();
  }

  bool is_finished() const { return s_ && s_->finished(); }

  // Waits for the task's end. Cancelling the join does not abort the task.
  awaitable<Result<Value>> join() {
    if (!s_) return invalid();
    return s_->join(s_);
  }

  // join() under a time limit: std::nullopt when the limit passed first (the
  // task keeps running and can still be joined).
  awaitable<std::optional<Result<Value>>> join_for(Clock::duration limit) {
    return with_timeout(limit, join());
  }

  // Lets the task run on without a handle; its failure will be reported.
  void detach() {
    if (s_) {
      s_->release();
      s_.reset();
    }
  }

private:
  static awaitable<Result<Value>> invalid() { co_return fail("no task"); }
  std::shared_ptr<detail::TaskState<T>> s_;
};

// Aborts its task when dropped.
template <class T>
class ScopedTask {
public:
  using Value = typename JoinHandle<T>::Value;

  ScopedTask() = default;
  explicit ScopedTask(JoinHandle<T> h) : h_(std::move(h)) {}
  ScopedTask(ScopedTask&&) noexcept = default;
  ScopedTask& operator=(ScopedTask&& o) noexcept {
    if (this != &o) {
      h_.abort();
      h_ = std::move(o.h_);
    }
    return *this;
  }
  ~ScopedTask() { h_.abort(); }

  bool valid() const noexcept { return h_.valid(); }
  void abort() const { h_.abort(); }
  bool is_finished() const { return h_.is_finished(); }
  awaitable<Result<Value>> join() { return h_.join(); }
  awaitable<std::optional<Result<Value>>> join_for(Clock::duration limit) { return h_.join_for(limit); }

  // Gives up the abort on drop: the task runs on under a plain handle.
  JoinHandle<T> release() && { return std::move(h_); }

private:
  JoinHandle<T> h_;
};

// Starts `body` on its own strand over `ex`.
template <class T>
JoinHandle<T> spawn(asio::any_io_executor ex, awaitable<T> body, std::string name = "task") {
  auto s = std::make_shared<detail::TaskState<T>>(detail::serialised(ex), std::move(name));
  detail::TaskState<T>::start(s, std::move(body));
  return JoinHandle<T>(std::move(s));
}

template <class T>
ScopedTask<T> spawn_scoped(asio::any_io_executor ex, awaitable<T> body, std::string name = "task") {
  return ScopedTask<T>(spawn(std::move(ex), std::move(body), std::move(name)));
}

}  // namespace common::async
