#include "common/async/channel.hpp"
#include "common/async/select.hpp"
#include "common/async/task.hpp"
#include "tests/support/run.hpp"
#include "common/async/timer.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace common::async;
using namespace std::chrono_literals;
using test_support::run;
using test_support::yield;

awaitable<int> ready(int v) { co_return v; }
awaitable<std::string> ready_text(std::string v) { co_return v; }

TEST(AsyncSelect, StartingOrder) {
  asio::io_context ctx;
  struct Case {
    Order order;
    int rounds;
    int min_first_wins;  // of branch 0
    int min_second_wins;  // of branch 1
  };
  // Random: each branch wins about half of 400 rounds; fewer than 120 is
  // practically impossible (p < 1e-15).
  const Case cases[] = {{Order::biased, 200, 200, 0}, {Order::random, 400, 120, 120}};
  for (const auto& c : cases) {
    int wins[2] = {0, 0};
    run(ctx, [](const Case& cs, int (&w)[2]) -> awaitable<void> {
      for (int i = 0; i < cs.rounds; ++i) {
        auto r = co_await select(cs.order, ready(1), ready_text("two"));
        ++w[r.index()];
        if (r.index() == 0) {
          EXPECT_EQ(std::get<0>(r), 1);
        } else {
          EXPECT_EQ(std::get<1>(r), "two");
        }
      }
    }(c, wins));
    EXPECT_GE(wins[0], c.min_first_wins);
    EXPECT_GE(wins[1], c.min_second_wins);
    EXPECT_EQ(wins[0] + wins[1], c.rounds);
  }
}

TEST(AsyncSelect, LosersAreCancelledAtTheirWaitAndLoseNothing) {
  asio::io_context ctx;
  auto [tx, rx] = unbounded_channel<int>();
  auto [tx2, rx2] = bounded_channel<int>(1);
  ASSERT_EQ(tx2.try_send(0), TrySend::sent);  // full: a send would wait

  struct Guard {
    bool* ended;
    ~Guard() { *ended = true; }
  };
  bool slow_started = false, slow_ended = false;
  auto slow = [](bool* started, bool* flag) -> awaitable<void> {
    *started = true;
    Guard g{flag};
    co_await sleep(1h);
  };

  // A branch drawn to start after the winner has finished never runs at all.
  auto r = run(ctx, select(Order::random, rx.recv(), tx2.send(5), slow(&slow_started, &slow_ended), ready(3)));
  EXPECT_EQ(r.index(), 3u);
  EXPECT_EQ(slow_started, slow_ended) << "select returned before a losing branch ended";

  // The cancelled recv took nothing, the cancelled send queued nothing.
  ASSERT_TRUE(tx.send(11).ok());
  EXPECT_EQ(run(ctx, rx.recv()), 11);
  EXPECT_EQ(rx2.try_recv(), 0);
  EXPECT_EQ(rx2.try_recv(), std::nullopt);

  // The winner is whichever completes first, whatever the order.
  auto later = [](UnboundedSender<int> s) -> awaitable<void> {
    co_await yield(4);
    (void)s.send(99);
  };
  auto sender = spawn(ctx.get_executor(), later(tx));
  auto r2 = run(ctx, select(Order::biased, sleep(1h), rx.recv()));
  ASSERT_EQ(r2.index(), 1u);
  EXPECT_EQ(std::get<1>(r2), 99);
  EXPECT_TRUE(run(ctx, sender.join()).ok());
}

// Two receives that are both ready (or become ready while the select runs, fed
// from other threads): every value sent is received exactly once, the loser's
// stays in its channel for a later round.
TEST(AsyncSelect, TwoReadyReceivesNeverLoseOrRepeatAValue) {
  constexpr int kEach = 20000;
  asio::thread_pool pool(4);
  auto [ta, ra] = unbounded_channel<int>();
  auto [tb, rb] = bounded_channel<int>(8);
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(ta.send(i).ok());  // ready from the first round
  std::thread feed_a([ta = std::move(ta)] {
    for (int i = 500; i < kEach; ++i) ASSERT_TRUE(ta.send(i).ok());
  });
  std::thread feed_b([tb = std::move(tb)] {
    for (int i = kEach; i < 2 * kEach; ++i) ASSERT_TRUE(tb.send_blocking(i).ok());
  });

  auto consume = [](Receiver<int>& a, Receiver<int>& b) -> awaitable<std::vector<int>> {
    std::vector<int> seen(2 * kEach, 0);
    bool a_open = true, b_open = true;
    while (a_open && b_open) {
      auto got = co_await select(Order::random, a.recv(), b.recv());
      const std::optional<int>& v = got.index() == 0 ? std::get<0>(got) : std::get<1>(got);
      if (!v) {
        (got.index() == 0 ? a_open : b_open) = false;
        continue;
      }
      ++seen[*v];
    }
    Receiver<int>& rest = a_open ? a : b;
    while (auto v = co_await rest.recv()) ++seen[*v];
    co_return seen;
  };
  std::vector<int> seen;
  auto body = [&]() -> awaitable<void> { seen = co_await consume(ra, rb); };  // outlives the task
  auto done = spawn(pool.get_executor(), body());
  feed_a.join();
  feed_b.join();
  asio::io_context ctx;
  ASSERT_TRUE(run(ctx, done.join(), std::chrono::seconds(50)).ok());
  pool.join();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(2 * kEach));
  int lost = 0, repeated = 0;
  for (int n : seen) lost += n == 0, repeated += n > 1;
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(repeated, 0);
}

TEST(AsyncSelect, CancellingTheSelectCancelsEveryBranch) {
  asio::io_context ctx;
  auto [tx, rx] = unbounded_channel<int>();
  auto body = [](Receiver<int>& r) -> awaitable<int> {
    auto v = co_await select(Order::random, r.recv(), sleep(1h));
    co_return static_cast<int>(v.index());
  };
  auto task = spawn(ctx.get_executor(), body(rx));
  run(ctx, yield());
  task.abort();
  auto result = run(ctx, task.join());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), kTaskAborted);
  EXPECT_EQ(result.error().kind(), common::ErrorKind::aborted);
  ASSERT_TRUE(tx.send(1).ok());
  EXPECT_EQ(rx.try_recv(), 1);
}

TEST(AsyncTimer, DeadlineAroundAnyAwaitable) {
  asio::io_context ctx;
  auto [tx, rx] = unbounded_channel<int>();

  EXPECT_EQ(run(ctx, with_timeout(20s, ready(5))), 5);
  EXPECT_EQ(run(ctx, with_timeout(20ms, rx.recv())), std::nullopt);
  EXPECT_TRUE(run(ctx, with_timeout(20s, yield(2))));
  EXPECT_FALSE(run(ctx, with_timeout(20ms, sleep(1h))));
  // Work that is done in the same step as an already passed deadline wins.
  EXPECT_EQ(run(ctx, with_deadline(Clock::now() - 1s, ready(8))), 8);

  // The timed-out recv took nothing: a later item reaches the next recv.
  ASSERT_TRUE(tx.send(3).ok());
  auto again = run(ctx, with_timeout(20s, rx.recv()));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 3);
}

TEST(AsyncTimer, MissedTicksComeBackToBack) {
  asio::io_context ctx;
  run(ctx, []() -> awaitable<void> {
    const auto period = 250ms;
    const auto start = Clock::now();
    Interval interval(co_await asio::this_coro::executor, period, start);
    EXPECT_EQ(co_await interval.tick(), start);  // the first tick comes at once

    co_await sleep_until(start + 3 * period + period / 5);  // held up past three ticks
    // From when it woke, which a loaded machine can make late.
    const auto woke = Clock::now();
    std::vector<Clock::time_point> burst;
    for (int i = 0; i < 3; ++i) burst.push_back(co_await interval.tick());
    const auto after_burst = Clock::now();
    EXPECT_EQ(burst, (std::vector<Clock::time_point>{start + period, start + 2 * period, start + 3 * period}));
    EXPECT_LT(after_burst - woke, period - 50ms) << "the missed ticks were not delivered back to back";

    // Caught up: the next tick waits for its own time.
    EXPECT_EQ(co_await interval.tick(), start + 4 * period);
    EXPECT_GE(Clock::now(), start + 4 * period);
  }());
}

}  // namespace
