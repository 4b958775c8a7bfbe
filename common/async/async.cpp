#include "common/async/select.hpp"
#include "common/async/task.hpp"
#include "common/async/thread.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <pthread.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <random>
#include <system_error>

#include "common/core/log.hpp"

namespace common::async {

namespace {

std::mutex reporter_mu;
TaskErrorReporter& reporter() {
  static TaskErrorReporter r;
  return r;
}

}  // namespace

void set_task_error_reporter(TaskErrorReporter r) {
  std::lock_guard lock(reporter_mu);
  reporter() = std::move(r);
}

void report_task_error(std::string_view task_name, const Error& error) {
  TaskErrorReporter r;
  {
    std::lock_guard lock(reporter_mu);
    r = reporter();
  }
  if (r) {
    r(task_name, error);
    return;
  }
  common::log::untargeted()->error("task {} failed: {}", task_name, error.chain());
}

namespace detail {

Error task_exception_error(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return fail(std::string("task failed: ") + ex.what());
  } catch (...) {
    return fail("task failed: unknown exception");
  }
}

asio::any_io_executor serialised(const asio::any_io_executor& ex) {
  if (auto* e = ex.target<asio::thread_pool::executor_type>()) return asio::make_strand(*e);
  if (auto* e = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*e);
  return ex;
}

void shuffle_order(std::size_t* first, std::size_t n) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::shuffle(first, first + n, gen);
}

}  // namespace detail

}  // namespace common::async

// ---- owned threads ----

namespace common::async {

Result<OwnedThread> OwnedThread::start(std::string name, std::function<void()> body) {
  OwnedThread t;
  t.s_ = std::make_shared<State>();
  if (name.size() > 15) name.resize(15);
  try {
    t.thread_ = std::thread([s = t.s_, name, body = std::move(body)] {
      // Named here too, so the body finds its name from its first step.
      (void)::pthread_setname_np(::pthread_self(), name.c_str());
      body();
      std::lock_guard lock(s->mu);
      s->ended = true;
      s->waiters.notify_all();
      s->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    return os_error(e.code().value());
  }
  // And by the starter, so the name is there once start returns (the thread may not have run
  // yet). A body that has already ended leaves nothing to name.
  (void)::pthread_setname_np(t.thread_.native_handle(), name.c_str());
  return t;
}

OwnedThread& OwnedThread::operator=(OwnedThread&& o) noexcept {
  if (this != &o) {
    join();
    s_ = std::move(o.s_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

bool OwnedThread::ended() const {
  if (!s_) return true;
  std::lock_guard lock(s_->mu);
  return s_->ended;
}

awaitable<void> OwnedThread::wait_for_end(std::shared_ptr<State> s) {
  for (;;) {
    co_await throw_if_cancelled();
    {
      std::lock_guard lock(s->mu);
      if (s->ended) co_return;
    }
    co_await s->waiters.wait(s->mu, [&] { return s->ended; });
  }
}

awaitable<bool> OwnedThread::ended_within(Clock::duration limit) {
  if (!s_) co_return true;
  co_return co_await with_timeout(limit, wait_for_end(s_));
}

bool OwnedThread::wait_ended(Clock::duration limit) {
  if (!s_) return true;
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, limit, [&] { return s_->ended; });
}

void OwnedThread::join() {
  if (thread_.joinable()) thread_.join();
  s_.reset();
}

}  // namespace common::async
