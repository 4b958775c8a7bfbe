#include "common/async/blocking.hpp"
#include "common/async/channel.hpp"
#include "common/async/oneshot.hpp"
#include "common/async/task.hpp"
#include "tests/support/run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace common::async;
using namespace std::chrono_literals;
using common::Result;
using test_support::run;
using test_support::yield;

awaitable<int> forty_two() { co_return 42; }
awaitable<Result<std::string>> failing_result() { co_return common::fail("no luck"); }
awaitable<void> throwing() {
  co_await yield(1);
  throw std::runtime_error("boom");
}
awaitable<void> forever() {
  for (;;) co_await sleep(1h);
}

// Sends when its frame is destroyed: tells the test that a task has ended.
struct EndSignal {
  OneshotSender<int> tx;
  ~EndSignal() { (void)tx.send(1); }
};
awaitable<void> forever_with(OneshotSender<int> tx) {
  EndSignal end{std::move(tx)};
  co_await forever();
}

TEST(AsyncTask, JoinResults) {
  asio::io_context ctx;
  auto value = spawn(ctx.get_executor(), forty_two());
  auto r = run(ctx, value.join());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 42);
  auto again = run(ctx, value.join());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "task already joined");

  // A task returning Result<T> joins as Result<T>.
  auto res = spawn(ctx.get_executor(), failing_result());
  auto rr = run(ctx, res.join());
  static_assert(std::is_same_v<decltype(rr), Result<std::string>>);
  ASSERT_FALSE(rr.ok());
  EXPECT_EQ(rr.error().message(), "no luck");

  auto thrown = spawn(ctx.get_executor(), throwing());
  auto rt = run(ctx, thrown.join());
  ASSERT_FALSE(rt.ok());
  EXPECT_EQ(rt.error().message(), "task failed: boom");
}

TEST(AsyncTask, AbortStopsAtTheCurrentWait) {
  asio::io_context ctx;
  {
    SCOPED_TRACE("abort while waiting");
    auto [tx, rx] = oneshot<int>();
    auto task = spawn(ctx.get_executor(), forever_with(std::move(tx)));
    run(ctx, yield());
    EXPECT_FALSE(task.is_finished());
    task.abort();
    auto r = run(ctx, task.join());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), kTaskAborted);
    EXPECT_EQ(r.error().kind(), common::ErrorKind::aborted);
    EXPECT_EQ(run(ctx, rx.recv()), 1);
  }
  {
    SCOPED_TRACE("abort before the task has run at all");
    auto task = spawn(ctx.get_executor(), forever());
    task.abort();
    auto r = run(ctx, task.join());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), kTaskAborted);
    EXPECT_EQ(r.error().kind(), common::ErrorKind::aborted);
  }
  {
    SCOPED_TRACE("a wait that swallows the cancellation still stops at the next await");
    auto body = []() -> awaitable<int> {
      asio::steady_timer t(co_await asio::this_coro::executor, 1h);
      auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      co_await sleep(1h);  // throws at once: the task is being stopped
      co_return 1;
    };
    auto task = spawn(ctx.get_executor(), body());
    run(ctx, yield());
    task.abort();
    auto r = run(ctx, task.join());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), kTaskAborted);
    EXPECT_EQ(r.error().kind(), common::ErrorKind::aborted);
  }
}

TEST(AsyncTask, DroppingHandles) {
  asio::io_context ctx;
  {
    SCOPED_TRACE("a scoped task is aborted when dropped");
    auto [tx, rx] = oneshot<int>();
    { auto scoped = spawn_scoped(ctx.get_executor(), forever_with(std::move(tx))); }
    // The task's frame is gone (whether or not it had started), so the sender is too.
    EXPECT_TRUE(run(ctx, with_timeout(20s, rx.recv())).has_value());

    auto [tx2, rx2] = oneshot<int>();
    {
      auto scoped = spawn_scoped(ctx.get_executor(), forever_with(std::move(tx2)));
      run(ctx, yield());
      EXPECT_FALSE(scoped.is_finished());
    }
    EXPECT_EQ(run(ctx, rx2.recv()), 1);
  }
  {
    SCOPED_TRACE("a dropped plain handle leaves the task running");
    auto [tx, rx] = unbounded_channel<int>();
    auto [go_tx, go_rx] = oneshot<int>();
    auto body = [](OneshotReceiver<int> go, UnboundedSender<int> out) -> awaitable<void> {
      auto v = co_await go.recv();
      (void)out.send(*v + 1);
    };
    { auto dropped = spawn(ctx.get_executor(), body(std::move(go_rx), tx)); }
    run(ctx, yield());
    ASSERT_TRUE(go_tx.send(9).ok());
    EXPECT_EQ(run(ctx, rx.recv()), 10);
  }
  {
    SCOPED_TRACE("released scoped task keeps running");
    auto [go_tx, go_rx] = oneshot<int>();
    auto body = [](OneshotReceiver<int> go) -> awaitable<int> { co_return *co_await go.recv(); };
    auto handle = spawn_scoped(ctx.get_executor(), body(std::move(go_rx)));
    auto plain = std::move(handle).release();
    ASSERT_TRUE(go_tx.send(5).ok());
    EXPECT_EQ(*run(ctx, plain.join()), 5);
  }
}

TEST(AsyncTask, FailuresOfUnjoinedTasksAreReported) {
  asio::io_context ctx;
  std::vector<std::string> reports;
  set_task_error_reporter([&](std::string_view name, const common::Error& e) {
    reports.push_back(std::string(name) + ": " + e.message());
  });
  { auto dropped = spawn(ctx.get_executor(), throwing(), "thrower"); }  // fails after the drop
  auto early = spawn(ctx.get_executor(), failing_result(), "early");     // fails before the drop
  run(ctx, yield());
  ASSERT_TRUE(early.is_finished());
  early.detach();
  auto aborted = spawn(ctx.get_executor(), forever(), "aborted");
  aborted.abort();
  aborted.detach();
  auto joined = spawn(ctx.get_executor(), failing_result(), "joined");
  (void)run(ctx, joined.join());
  run(ctx, yield());
  set_task_error_reporter(nullptr);

  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports, (std::vector<std::string>{"early: no luck", "thrower: task failed: boom"}));
}

TEST(AsyncTask, JoinForTimesOutWithoutStoppingTheTask) {
  asio::io_context ctx;
  auto [go_tx, go_rx] = oneshot<int>();
  auto body = [](OneshotReceiver<int> go) -> awaitable<int> { co_return *co_await go.recv() * 2; };
  auto task = spawn(ctx.get_executor(), body(std::move(go_rx)));
  EXPECT_EQ(run(ctx, task.join_for(20ms)), std::nullopt);
  ASSERT_TRUE(go_tx.send(21).ok());
  auto r = run(ctx, task.join_for(20s));
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(**r, 42);
}

TEST(AsyncTask, RunsAndAbortsOnAThreadPool) {
  asio::thread_pool pool(4);
  asio::io_context ctx;
  auto [tx, rx] = unbounded_channel<int>();
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 32; ++i) {
    auto body = [](UnboundedSender<int> out, int n) -> awaitable<void> {
      for (int k = 0; k < 100; ++k) {
        (void)out.send(n);
        co_await yield(1);
      }
    };
    tasks.push_back(spawn(pool.get_executor(), body(tx, i)));
  }
  std::vector<JoinHandle<void>> stuck;
  for (int i = 0; i < 16; ++i) stuck.push_back(spawn(pool.get_executor(), forever()));
  for (auto& s : stuck) s.abort();
  { auto gone = std::move(tx); }
  int total = run(ctx, [](Receiver<int>& r) -> awaitable<int> {
    int n = 0;
    while (co_await r.recv()) ++n;
    co_return n;
  }(rx));
  EXPECT_EQ(total, 32 * 100);
  for (auto& s : stuck) {
    auto r = run(ctx, s.join());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), kTaskAborted);
    EXPECT_EQ(r.error().kind(), common::ErrorKind::aborted);
  }
  for (auto& t : tasks) EXPECT_TRUE(run(ctx, t.join()).ok());
  pool.join();
}

TEST(AsyncBlocking, RunsOnThePoolAndReturnsResults) {
  asio::thread_pool pool(2);
  asio::io_context ctx;
  const auto caller = std::this_thread::get_id();
  auto where = run(ctx, run_blocking(pool.get_executor(), [] { return std::this_thread::get_id(); }));
  ASSERT_TRUE(where.ok());
  EXPECT_NE(*where, caller);

  auto flat = run(ctx, run_blocking(pool.get_executor(), []() -> Result<int> { return common::fail("bad"); }));
  static_assert(std::is_same_v<decltype(flat), Result<int>>);
  EXPECT_EQ(flat.error().message(), "bad");

  auto thrown = run(ctx, run_blocking(pool.get_executor(), []() -> int { throw std::runtime_error("oops"); }));
  EXPECT_EQ(thrown.error().message(), "task failed: oops");

  std::atomic<int> ran{0};
  auto v = run(ctx, run_blocking(pool.get_executor(), [&] { ran = 1; }));
  EXPECT_TRUE(v.ok());
  EXPECT_EQ(ran.load(), 1);
  pool.join();
}

}  // namespace
