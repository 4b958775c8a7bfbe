#include "common/async/channel.hpp"
#include "common/async/mutex.hpp"
#include "common/async/notify.hpp"
#include "common/async/oneshot.hpp"
#include "common/async/select.hpp"
#include "common/async/task.hpp"
#include "tests/support/run.hpp"
#include "common/async/timer.hpp"
#include "common/async/watch.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace common::async;
using namespace std::chrono_literals;
using test_support::run;
using test_support::yield;

TEST(AsyncMutex, HeldAcrossAwaitsAndHandedOverInArrivalOrder) {
  asio::io_context ctx;
  Mutex m;
  std::vector<int> order;
  int inside = 0;
  int max_inside = 0;
  auto worker = [](Mutex& mx, std::vector<int>& ord, int& in, int& max_in, int id) -> awaitable<void> {
    auto guard = co_await mx.lock();
    ord.push_back(id);
    max_in = std::max(max_in, ++in);
    co_await yield(3);  // other workers run meanwhile and queue up
    --in;
  };
  auto first = m.try_lock();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(m.try_lock().has_value());
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(spawn(ctx.get_executor(), worker(m, order, inside, max_inside, i)));
    run(ctx, yield(2));  // queue them in a known order
  }
  EXPECT_TRUE(order.empty());
  first->unlock();
  for (auto& t : tasks) EXPECT_TRUE(run(ctx, t.join()).ok());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(max_inside, 1);
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
  asio::thread_pool pool(4);
  asio::io_context ctx;
  Mutex m;
  long counter = 0;
  auto worker = [](Mutex& mx, long& c) -> awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      auto guard = co_await mx.lock();
      long v = c;
      co_await yield(1);
      c = v + 1;
    }
  };
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(spawn(pool.get_executor(), worker(m, counter)));
  for (auto& t : tasks) EXPECT_TRUE(run(ctx, t.join()).ok());
  EXPECT_EQ(counter, 8 * 200);
  pool.join();
}

TEST(AsyncNotify, SinglePermit) {
  asio::io_context ctx;
  Notify n;
  // Stored before anyone waits; several notifications store one permit.
  n.notify_one();
  n.notify_one();
  EXPECT_TRUE(run(ctx, with_timeout(20s, n.notified())));
  EXPECT_FALSE(run(ctx, with_timeout(30ms, n.notified())));

  auto waiter = spawn(ctx.get_executor(), n.notified());
  run(ctx, yield());
  EXPECT_FALSE(waiter.is_finished());
  std::thread([&n] { n.notify_one(); }).join();
  EXPECT_TRUE(run(ctx, waiter.join()).ok());
}

// Every wait of the module, cancelled while it waits (through abort of its task),
// ends its task as aborted and leaves its primitive working for the next user.
TEST(AsyncCancellation, EveryWaitCanBeAbortedAndLeavesNoTrace) {
  struct Case {
    std::string name;
    // Builds the state, returns the wait to abort and the check to run afterwards.
    std::function<std::pair<awaitable<void>, std::function<awaitable<void>()>>()> make;
  };
  auto as_void = [](auto aw) -> awaitable<void> { (void)co_await std::move(aw); };

  std::vector<Case> cases;
  cases.push_back({"unbounded recv", [&] {
    auto ch = std::make_shared<Unbounded<int>>(unbounded_channel<int>());
    return std::pair{as_void(ch->receiver.recv()), std::function<awaitable<void>()>([ch]() -> awaitable<void> {
      EXPECT_TRUE(ch->sender.send(1).ok());
      EXPECT_EQ(co_await ch->receiver.recv(), 1);
    })};
  }});
  cases.push_back({"bounded send", [&] {
    auto ch = std::make_shared<Bounded<int>>(bounded_channel<int>(1));
    (void)ch->sender.try_send(1);
    return std::pair{as_void(ch->sender.send(2)), std::function<awaitable<void>()>([ch]() -> awaitable<void> {
      EXPECT_EQ(co_await ch->receiver.recv(), 1);
      EXPECT_EQ(ch->receiver.try_recv(), std::nullopt);  // the aborted send queued nothing
      EXPECT_TRUE((co_await ch->sender.send(3)).ok());
      EXPECT_EQ(co_await ch->receiver.recv(), 3);
    })};
  }});
  cases.push_back({"oneshot recv", [&] {
    auto ch = std::make_shared<Oneshot<int>>(oneshot<int>());
    return std::pair{as_void(ch->receiver.recv()), std::function<awaitable<void>()>([ch]() -> awaitable<void> {
      EXPECT_TRUE(ch->sender.send(4).ok());
      EXPECT_EQ(co_await ch->receiver.recv(), 4);
    })};
  }});
  cases.push_back({"watch changed", [&] {
    auto ch = std::make_shared<Watch<int>>(watch<int>(0));
    return std::pair{as_void(ch->receiver.changed()), std::function<awaitable<void>()>([ch]() -> awaitable<void> {
      ch->sender.send(5);
      EXPECT_TRUE(co_await ch->receiver.changed());
      EXPECT_EQ(ch->receiver.get(), 5);
    })};
  }});
  cases.push_back({"notified", [&] {
    auto n = std::make_shared<Notify>();
    return std::pair{n->notified(), std::function<awaitable<void>()>([n]() -> awaitable<void> {
      n->notify_one();
      EXPECT_TRUE(co_await with_timeout(20s, n->notified()));
    })};
  }});
  cases.push_back({"mutex lock", [&] {
    auto m = std::make_shared<Mutex>();
    auto held = std::make_shared<std::optional<Mutex::Guard>>(m->try_lock());
    return std::pair{as_void(m->lock()), std::function<awaitable<void>()>([m, held]() -> awaitable<void> {
      held->reset();  // the aborted waiter must not be handed the mutex
      EXPECT_TRUE(m->try_lock().has_value());
      co_return;
    })};
  }});
  cases.push_back({"join", [&] {
    auto [tx, rx] = oneshot<int>();
    auto inner = std::make_shared<JoinHandle<std::optional<int>>>();
    auto gate = std::make_shared<OneshotSender<int>>(std::move(tx));
    auto body = [](OneshotReceiver<int> r) -> awaitable<std::optional<int>> { co_return co_await r.recv(); };
    return std::pair{as_void(std::invoke([](std::shared_ptr<JoinHandle<std::optional<int>>> h, auto b,
                                            OneshotReceiver<int> r) -> awaitable<int> {
                       *h = spawn(co_await asio::this_coro::executor, b(std::move(r)));
                       (void)co_await h->join();
                       co_return 0;
                     }, inner, body, std::move(rx))),
                     std::function<awaitable<void>()>([inner, gate]() -> awaitable<void> {
                       // The task joined by the aborted join was not aborted with it.
                       EXPECT_TRUE(gate->send(6).ok());
                       auto r = co_await inner->join();
                       EXPECT_TRUE(r.ok() && *r == 6);
                     })};
  }});
  cases.push_back({"sleep", [&] {
    return std::pair{sleep(1h), std::function<awaitable<void>()>([]() -> awaitable<void> { co_return; })};
  }});
  cases.push_back({"interval tick", [&] {
    auto iv = std::make_shared<std::optional<Interval>>();
    auto body = [](std::shared_ptr<std::optional<Interval>> i) -> awaitable<void> {
      i->emplace(co_await asio::this_coro::executor, 1h);
      (void)co_await (*i)->tick();
      (void)co_await (*i)->tick();
    };
    return std::pair{body(iv), std::function<awaitable<void>()>([]() -> awaitable<void> { co_return; })};
  }});

  asio::io_context ctx;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [wait, check] = c.make();
    auto task = spawn(ctx.get_executor(), std::move(wait));
    run(ctx, yield());
    ASSERT_FALSE(task.is_finished());
    task.abort();
    auto r = run(ctx, task.join());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), kTaskAborted);
    EXPECT_EQ(r.error().kind(), common::ErrorKind::aborted);
    run(ctx, check());
  }
}

}  // namespace
