#include "common/async/oneshot.hpp"
#include "common/async/task_set.hpp"
#include "common/async/thread.hpp"
#include "tests/support/run.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

// Its own namespace: the file shares its unit with the rest of the program.
namespace task_set_cases {
namespace {

namespace asio = boost::asio;
using namespace common::async;
using namespace std::chrono_literals;
using common::Result;
using test_support::run;
using test_support::yield;

// Sends when its frame is destroyed: tells the test that a task has ended.
struct EndSignal {
  OneshotSender<int> tx;
  ~EndSignal() { (void)tx.send(1); }
};
awaitable<void> forever_with(OneshotSender<int> tx) {
  EndSignal end{std::move(tx)};
  for (;;) co_await sleep(1h);
}
awaitable<int> forever_int(OneshotSender<int> tx) {
  EndSignal end{std::move(tx)};
  for (;;) co_await sleep(1h);
}
awaitable<int> value_after(OneshotReceiver<int> go) { co_return *co_await go.recv(); }
awaitable<void> void_after(OneshotReceiver<int> go) { (void)co_await go.recv(); }
awaitable<void> failing_after(OneshotReceiver<int> go) {
  (void)co_await go.recv();
  throw std::runtime_error("boom");
}

// Ignores its first abort and ends only when `go` fires.
awaitable<void> stubborn(OneshotReceiver<int> go) {
  try {
    for (;;) co_await sleep(1h);
  } catch (const boost::system::system_error&) {
  }
  co_await asio::this_coro::reset_cancellation_state();
  (void)co_await go.recv();
}

TEST(AsyncTaskSet, DroppingTheSetAbortsEveryTask) {
  asio::io_context ctx;
  std::vector<OneshotReceiver<int>> ends;
  {
    TaskSet<void> set(ctx.get_executor());
    for (int i = 0; i < 3; ++i) {
      auto [tx, rx] = oneshot<int>();
      set.spawn(forever_with(std::move(tx)), "forever");
      ends.push_back(std::move(rx));
    }
    // One has started waiting, the others have not run at all yet.
    run(ctx, yield(1));
    EXPECT_EQ(set.size(), 3u);
  }
  // Every frame is gone, whether or not it had started.
  for (auto& end : ends) EXPECT_EQ(run(ctx, end.recv()), 1);
}

TEST(AsyncTaskSet, EndedTasksLeaveADroppingSetAndTheirFailuresAreReported) {
  asio::io_context ctx;
  std::vector<std::string> reports;
  set_task_error_reporter([&](std::string_view name, const common::Error& e) {
    reports.push_back(std::string(name) + ": " + e.message());
  });
  TaskSet<void> set(ctx.get_executor());
  auto [ok_tx, ok_rx] = oneshot<int>();
  auto [bad_tx, bad_rx] = oneshot<int>();
  set.spawn(void_after(std::move(ok_rx)), "fine");
  set.spawn(failing_after(std::move(bad_rx)), "thrower");
  // A task started elsewhere and handed over.
  auto bust = []() -> awaitable<void> {
    co_await yield(1);
    throw std::runtime_error("bust");
  };
  set.adopt(spawn(ctx.get_executor(), bust()), "adopted");
  EXPECT_EQ(set.size(), 3u);
  ASSERT_TRUE(ok_tx.send(1).ok());
  ASSERT_TRUE(bad_tx.send(1).ok());
  run(ctx, set.join_all());
  EXPECT_TRUE(set.empty());
  // One that runs until the set stops it.
  auto [adopted_tx, adopted_rx] = oneshot<int>();
  set.adopt(spawn(ctx.get_executor(), forever_with(std::move(adopted_tx))), "adopted forever");
  EXPECT_TRUE(run(ctx, set.shutdown(20s)));
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(run(ctx, adopted_rx.recv()), 1);
  set_task_error_reporter(nullptr);
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports, (std::vector<std::string>{"adopted: task failed: bust", "thrower: task failed: boom"}));
}

TEST(AsyncTaskSet, AJoinedSetGivesResultsInTheOrderTasksEnd) {
  asio::io_context ctx;
  TaskSet<int> set(ctx.get_executor(), Ended::joined);
  EXPECT_EQ(run(ctx, set.join_next()), std::nullopt);
  auto [first_tx, first_rx] = oneshot<int>();
  auto [second_tx, second_rx] = oneshot<int>();
  auto [end_tx, end_rx] = oneshot<int>();
  set.spawn(value_after(std::move(first_rx)));
  set.spawn(value_after(std::move(second_rx)));
  set.spawn(forever_int(std::move(end_tx)));
  ASSERT_TRUE(second_tx.send(2).ok());
  auto next = run(ctx, set.join_next());
  ASSERT_TRUE(next && next->ok());
  EXPECT_EQ(**next, 2);
  ASSERT_TRUE(first_tx.send(1).ok());
  next = run(ctx, set.join_next());
  ASSERT_TRUE(next && next->ok());
  EXPECT_EQ(**next, 1);
  EXPECT_EQ(set.size(), 1u);
  // An aborted task joins as aborted.
  set.abort_all();
  next = run(ctx, set.join_next());
  ASSERT_TRUE(next && !next->ok());
  EXPECT_EQ(next->error().kind(), common::ErrorKind::aborted);
  EXPECT_EQ(run(ctx, end_rx.recv()), 1);
  EXPECT_TRUE(set.empty());
}

TEST(AsyncTaskSet, ShutdownAbortsAndWaitsWithinItsLimit) {
  asio::io_context ctx;
  TaskSet<void> set(ctx.get_executor());
  auto [end_tx, end_rx] = oneshot<int>();
  auto [go_tx, go_rx] = oneshot<int>();
  set.spawn(forever_with(std::move(end_tx)));
  {
    SCOPED_TRACE("every task ends when aborted");
    EXPECT_TRUE(run(ctx, set.shutdown(20s)));
    EXPECT_EQ(run(ctx, end_rx.recv()), 1);
    EXPECT_TRUE(set.empty());
  }
  {
    SCOPED_TRACE("a task that outlives its abort is still the set's after the limit");
    set.spawn(stubborn(std::move(go_rx)));
    run(ctx, yield());
    EXPECT_FALSE(run(ctx, set.shutdown(20ms)));
    EXPECT_EQ(set.size(), 1u);
    ASSERT_TRUE(go_tx.send(1).ok());
    run(ctx, set.join_all());
    EXPECT_TRUE(set.empty());
  }
}

// The thread's id, for looking it up in /proc.
pid_t thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::filesystem::path task_dir(pid_t tid) { return "/proc/self/task/" + std::to_string(tid); }

TEST(AsyncOwnedThread, IsNamedAwaitableAndGoneAfterItsOwner) {
  asio::io_context ctx;
  std::promise<pid_t> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> body_done{false};
  auto made = OwnedThread::start("a-thread-with-a-long-name", [&started, &body_done, released] {
    started.set_value(thread_id());
    released.wait();
    body_done = true;
  });
  ASSERT_TRUE(made.ok()) << made.error().message();
  const pid_t tid = started.get_future().get();
  std::string name;
  std::getline(std::ifstream(task_dir(tid) / "comm"), name);
  EXPECT_EQ(name, "a-thread-with-a");

  {
    OwnedThread thread = std::move(*made);
    EXPECT_TRUE(thread.joinable());
    EXPECT_FALSE(thread.ended());
    EXPECT_FALSE(run(ctx, thread.ended_within(20ms)));
    EXPECT_FALSE(thread.wait_ended(1ms));
    release.set_value();
    EXPECT_TRUE(run(ctx, thread.ended_within(20s)));
    EXPECT_TRUE(thread.wait_ended(20s));
  }
  // The owner's end waited for the body's.
  EXPECT_TRUE(body_done.load());
}

}  // namespace
}  // namespace task_set_cases
