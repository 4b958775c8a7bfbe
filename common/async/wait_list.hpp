// The suspension machinery shared by every primitive of this module: a list of
// suspended coroutines that any thread may wake, and that each waiter's own
// cancellation slot may remove.
//
// A waiter is resumed on its own executor, never inline on the waking thread.
// Waking is "condition variable" style: a woken coroutine re-checks the state
// it waits for, so a wake that races with a cancellation loses nothing.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace common::async {

namespace asio = boost::asio;

template <class T = void>
using awaitable = asio::awaitable<T>;

namespace detail {

// Throws the error every cancelled wait of this module ends with.
[[noreturn]] inline void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

// True once the awaiting coroutine has been asked to stop.
inline bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// Keeps the io_context or thread pool behind an executor running (its run()
// does not return) while a coroutine of it is suspended in one of our waits.
// Held on the context itself, whatever strand the coroutine runs on.
class WorkHold {
public:
  explicit WorkHold(const asio::any_io_executor& ex) {
    using IoEx = asio::io_context::executor_type;
    using PoolEx = asio::thread_pool::executor_type;
    if (auto* e = ex.target<IoEx>()) {
      io_.emplace(*e);
    } else if (auto* s = ex.target<asio::strand<IoEx>>()) {
      io_.emplace(s->get_inner_executor());
    } else if (auto* p = ex.target<PoolEx>()) {
      pool_.emplace(*p);
    } else if (auto* sp = ex.target<asio::strand<PoolEx>>()) {
      pool_.emplace(sp->get_inner_executor());
    }
  }

private:
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> io_;
  std::optional<asio::executor_work_guard<asio::thread_pool::executor_type>> pool_;
};

// The mutex of every primitive of this module. A waiter woken while it is held
// is posted to its executor only once it is released: posting to a strand that
// has already shut down (an io_context being destroyed) destroys the waiter's
// coroutine frame on the spot, and that frame's destructors may take this very
// mutex again (a channel's receiver closing its queue, say).
class WakeMutex {
public:
  void lock() { mu_.lock(); }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() {
    std::vector<std::function<void()>> posts;
    posts.swap(deferred_);
    mu_.unlock();
    for (auto& post : posts) post();
  }
  // Called with the mutex held; runs `post` right after the unlock.
  void defer(std::function<void()> post) { deferred_.push_back(std::move(post)); }

private:
  std::mutex mu_;
  std::vector<std::function<void()>> deferred_;
};

class ParkedWaiter;

// Every waiter parked in one of our wait lists whose coroutine runs on one execution
// context. Shared with the waiters, which leave it when they go, so it outlives the
// context's service.
struct ParkedRegistry {
  std::mutex mu;
  bool closed = false;  // the context has shut down; nobody parks or leaves any more
  std::list<std::weak_ptr<ParkedWaiter>> waiters;
};

// A service of each context a waiter runs on. A parked coroutine's handler lives in our
// wait list, not in the context's queues, so the context would never destroy it: a frame
// that owns the very channel it waits on would keep itself alive, and its executor and
// work guard would point into a context that no longer exists. When the context shuts
// down (before it destroys the handlers it still holds itself), each waiter parked on it
// is abandoned: its coroutine is destroyed without being resumed.
class ParkingService : public asio::execution_context::service {
public:
  inline static asio::execution_context::id id;

  explicit ParkingService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), registry_(std::make_shared<ParkedRegistry>()) {}

  const std::shared_ptr<ParkedRegistry>& registry() const noexcept { return registry_; }

private:
  void shutdown() override;

  std::shared_ptr<ParkedRegistry> registry_;
};

// A suspended coroutine's handler, with what its resumption needs.
class ParkedWaiter : public std::enable_shared_from_this<ParkedWaiter> {
public:
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

  template <class H>
  ParkedWaiter(H&& h, asio::any_io_executor ex, asio::cancellation_slot s)
      : slot_(s), target_(std::move(ex)), work_(std::in_place, *target_) {
    handler_.emplace(std::forward<H>(h));  // never move-assigned: see below
  }
  ParkedWaiter(const ParkedWaiter&) = delete;
  ParkedWaiter& operator=(const ParkedWaiter&) = delete;

  ~ParkedWaiter() {
    if (!registry_) return;
    std::lock_guard lock(registry_->mu);
    if (!registry_->closed) registry_->waiters.erase(entry_);
  }

  // Joins the registry of the context the coroutine runs on. Called once, right after
  // construction by make_shared.
  void park() {
    auto& service = asio::use_service<ParkingService>(asio::query(*target_, asio::execution::context));
    auto registry = service.registry();
    std::lock_guard lock(registry->mu);
    if (registry->closed) return;  // the context is shutting down; nothing will resume us
    entry_ = registry->waiters.insert(registry->waiters.end(), weak_from_this());
    registry_ = std::move(registry);
  }

  // Where the coroutine resumes; empty once it has been resumed or abandoned.
  std::optional<asio::any_io_executor> target() {
    std::lock_guard lock(mu_);
    return target_;
  }

  // True once the coroutine has been resumed or abandoned.
  bool abandoned() {
    std::lock_guard lock(mu_);
    return !handler_;
  }

  // Resumes the coroutine with `ec`, unless it was abandoned meanwhile. Called on its
  // executor.
  void resume(boost::system::error_code ec) {
    if (auto taken = take()) std::move(*taken->handler)(ec);
  }

  // Destroys the coroutine without resuming it, and lets go of its context.
  void abandon() { (void)take(); }

private:
  // The handler with what holds its context. Members go in reverse order: the frame first,
  // as its destructors may still reach the context, then the executor and the work guard.
  struct Taken {
    std::optional<WorkHold> work;
    std::optional<asio::any_io_executor> target;
    std::optional<Handler> handler;
  };

  // Moves `from` out without move assignment, which any_completion_handler must not see.
  template <class T>
  static void move_out(std::optional<T>& from, std::optional<T>& to) {
    if (from) to.emplace(std::move(*from));
    from.reset();
  }

  // Takes everything out, once: after it the waiter is neither resumed nor abandoned.
  std::optional<Taken> take() {
    std::optional<Taken> taken;
    std::lock_guard lock(mu_);
    if (!handler_) return taken;
    // The slot belongs to the waiter's side; it is cleared there.
    if (slot_.is_connected()) slot_.clear();
    taken.emplace();
    move_out(handler_, taken->handler);
    move_out(target_, taken->target);
    move_out(work_, taken->work);
    return taken;
  }

  std::mutex mu_;
  // Built in place: any_completion_handler's move assignment must not be used (it
  // recurses without end in this Boost version).
  std::optional<Handler> handler_;
  asio::cancellation_slot slot_;
  std::optional<asio::any_io_executor> target_;
  std::optional<WorkHold> work_;
  std::shared_ptr<ParkedRegistry> registry_;
  std::list<std::weak_ptr<ParkedWaiter>>::iterator entry_;
};

inline void ParkingService::shutdown() {
  std::list<std::weak_ptr<ParkedWaiter>> parked;
  {
    std::lock_guard lock(registry_->mu);
    registry_->closed = true;
    parked.swap(registry_->waiters);
  }
  for (auto& weak : parked)
    if (auto waiter = weak.lock()) waiter->abandon();
}

class WaitList {
public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // Suspends the calling coroutine until it is woken. `ready` is evaluated with
  // `mu` held just before the coroutine would be queued; when it returns true
  // the wait completes at once. The caller must not hold `mu`.
  // Throws boost::system::system_error(operation_aborted) when cancelled.
  template <class Ready>
  awaitable<void> wait(WakeMutex& mu, Ready ready) {
    auto ex = co_await asio::this_coro::executor;
    // The initiation is a named local: GCC 12 destroys a temporary with captures
    // that stands inside a co_await expression twice.
    auto initiation = [this, &mu, &ready, ex](auto handler) mutable {
          auto slot = asio::get_associated_cancellation_slot(handler);
          asio::any_io_executor target = asio::get_associated_executor(handler, ex);
          std::unique_lock lock(mu);
          if (ready()) {
            lock.unlock();
            asio::post(target, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
            return;
          }
          auto node = std::make_shared<Node>(std::move(handler), std::move(target), slot);
          node->park();
          node->mu = &mu;
          node->position = nodes_.insert(nodes_.end(), node);
          node->linked = true;
          if (slot.is_connected()) slot.template emplace<CancelHandler>(&mu, this, node);
        };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
        initiation, asio::use_awaitable);
  }

  // Wakes every waiter. The caller holds the owner's mutex.
  void notify_all() {
    while (!nodes_.empty()) complete(nodes_.front(), {});
  }

  // Wakes the longest-waiting waiter, if any. A waiter whose context has shut down
  // is passed over: the wake goes to the next one. The caller holds the owner's mutex.
  bool notify_one() {
    while (!nodes_.empty())
      if (complete(nodes_.front(), {})) return true;
    return false;
  }

  bool empty() const noexcept { return nodes_.empty(); }

private:
  struct Node : ParkedWaiter {
    using ParkedWaiter::ParkedWaiter;
    WakeMutex* mu = nullptr;  // the owner's, held whenever the node is completed
    std::list<std::shared_ptr<Node>>::iterator position;
    bool linked = false;
  };

  // Removes the node and resumes its coroutine on the coroutine's executor once
  // the owner's mutex (held here) is released. False when the coroutine was
  // abandoned with its context: it is only removed.
  bool complete(const std::shared_ptr<Node>& node, boost::system::error_code ec) {
    std::shared_ptr<Node> keep = node;
    nodes_.erase(keep->position);
    keep->linked = false;
    if (keep->abandoned()) return false;
    WakeMutex* mu = keep->mu;
    mu->defer([keep = std::move(keep), ec]() mutable {
      auto target = keep->target();
      if (!target) return;
      asio::post(*target, [keep = std::move(keep), ec]() mutable {
        auto waiter = std::move(keep);
        waiter->resume(ec);
      });
    });
    return true;
  }

  struct CancelHandler {
    WakeMutex* mu;
    WaitList* list;
    std::weak_ptr<Node> node;

    CancelHandler(WakeMutex* m, WaitList* l, std::weak_ptr<Node> n) : mu(m), list(l), node(std::move(n)) {}

    void operator()(asio::cancellation_type type) {
      if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total)) == asio::cancellation_type::none)
        return;
      auto n = node.lock();
      if (!n) return;
      std::lock_guard lock(*mu);
      if (!n->linked) return;
      list->complete(n, asio::error::operation_aborted);
    }
  };

  std::list<std::shared_ptr<Node>> nodes_;
};

// The executor a task or select branch runs on: a new strand over an io_context
// or thread pool (so cancellation is never delivered while the coroutine runs
// on another thread), any other executor as it is.
asio::any_io_executor serialised(const asio::any_io_executor& ex);

// A completion handler for co_spawn that carries its own cancellation slot.
template <class F>
struct SlotHandler {
  using cancellation_slot_type = asio::cancellation_slot;
  asio::cancellation_slot slot;
  F f;
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }
  template <class... A>
  void operator()(A&&... a) {
    f(std::forward<A>(a)...);
  }
};

template <class F>
SlotHandler<std::decay_t<F>> with_slot(asio::cancellation_slot slot, F&& f) {
  return {slot, std::forward<F>(f)};
}

}  // namespace detail

// Throws operation_aborted when the calling coroutine has been asked to stop.
// Every wait of this module checks this before it takes anything, so a value is
// never taken by a coroutine that is being cancelled.
inline awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (detail::cancelled(state)) detail::throw_aborted();
}

// True when the exception is the one a cancelled wait ends with.
inline bool is_cancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace common::async
