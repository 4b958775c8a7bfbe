#include "common/async/channel.hpp"
#include "common/async/oneshot.hpp"
#include "common/async/task.hpp"
#include "common/async/watch.hpp"
#include "tests/support/run.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace common::async;
using test_support::run;
using test_support::yield;

TEST(AsyncChannel, UnboundedKeepsEachProducersOrderAcrossThreads) {
  asio::io_context ctx;
  auto [tx, rx] = unbounded_channel<std::pair<int, int>>();
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, tx = tx] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({t, i}).ok());
    });
  { auto gone = std::move(tx); }  // only the threads' copies remain

  auto received = run(ctx, [](Receiver<std::pair<int, int>>& r) -> awaitable<std::map<int, std::vector<int>>> {
    std::map<int, std::vector<int>> got;
    while (auto item = co_await r.recv()) got[item->first].push_back(item->second);
    co_return got;
  }(rx));
  for (auto& th : threads) th.join();

  ASSERT_EQ(received.size(), static_cast<std::size_t>(kThreads));
  for (auto& [t, seq] : received) {
    ASSERT_EQ(seq.size(), static_cast<std::size_t>(kEach)) << "producer " << t;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seq[i], i);
  }
}

TEST(AsyncChannel, ClosedSemantics) {
  asio::io_context ctx;
  {
    SCOPED_TRACE("send fails once the receiver is dropped");
    auto [tx, rx] = unbounded_channel<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    auto r = tx.send(1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), kChannelClosed);
    EXPECT_TRUE(tx.is_closed());
  }
  {
    SCOPED_TRACE("send fails once the receiver is closed; queued items are dropped");
    auto [tx, rx] = unbounded_channel<int>();
    ASSERT_TRUE(tx.send(1).ok());
    rx.close();
    EXPECT_FALSE(tx.send(2).ok());
    EXPECT_EQ(run(ctx, rx.recv()), std::nullopt);
  }
  {
    SCOPED_TRACE("queued items outlive the last sender, then the end");
    auto [tx, rx] = unbounded_channel<std::string>();
    auto tx2 = tx;
    ASSERT_TRUE(tx.send("a").ok());
    ASSERT_TRUE(tx2.send("b").ok());
    { auto gone = std::move(tx); }
    { auto gone = std::move(tx2); }
    EXPECT_EQ(run(ctx, rx.recv()), "a");
    EXPECT_EQ(rx.try_recv(), "b");
    EXPECT_EQ(run(ctx, rx.recv()), std::nullopt);
  }
  {
    SCOPED_TRACE("a waiting receiver sees the end when the last sender goes");
    auto [tx, rx] = unbounded_channel<int>();
    auto waiter = spawn(ctx.get_executor(), rx.recv());
    run(ctx, yield());
    EXPECT_FALSE(waiter.is_finished());
    { auto gone = std::move(tx); }
    auto r = run(ctx, waiter.join());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, std::nullopt);
  }
}

TEST(AsyncChannel, BoundedTrySendTellsFullFromClosed) {
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySend::sent);
  EXPECT_EQ(tx.try_send(2), TrySend::sent);
  EXPECT_EQ(tx.try_send(3), TrySend::full);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(tx.try_send(3), TrySend::sent);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.try_send(4), TrySend::closed);
}

TEST(AsyncChannel, BoundedSendWaitsForRoomAndFailsWhenReceiverGoes) {
  asio::io_context ctx;
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_EQ(tx.try_send(1), TrySend::sent);

  auto second = spawn(ctx.get_executor(), tx.send(2));
  auto third = spawn(ctx.get_executor(), tx.send(3));
  run(ctx, yield());
  EXPECT_FALSE(second.is_finished());

  // Each item taken makes room for exactly the next waiting sender, in order.
  EXPECT_EQ(run(ctx, rx.recv()), 1);
  EXPECT_TRUE(run(ctx, second.join()).ok());
  EXPECT_EQ(run(ctx, rx.recv()), 2);
  EXPECT_TRUE(run(ctx, third.join()).ok());
  EXPECT_EQ(run(ctx, rx.recv()), 3);

  ASSERT_EQ(tx.try_send(4), TrySend::sent);
  auto blocked = spawn(ctx.get_executor(), tx.send(5));
  run(ctx, yield());
  { auto gone = std::move(rx); }
  auto r = run(ctx, blocked.join());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kChannelClosed);
}

TEST(AsyncChannel, BlockingSendFromPlainThread) {
  asio::io_context ctx;
  auto [tx, rx] = bounded_channel<int>(1);
  constexpr int kCount = 200;
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(tx.send_blocking(i).ok());
  });
  auto got = run(ctx, [](Receiver<int>& r) -> awaitable<std::vector<int>> {
    std::vector<int> v;
    while (auto x = co_await r.recv()) v.push_back(*x);
    co_return v;
  }(rx));
  producer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[i], i);

  // A blocked sender is released with an error when the receiver goes.
  auto [tx2, rx2] = bounded_channel<int>(1);
  ASSERT_EQ(tx2.try_send(0), TrySend::sent);
  common::Result<void> result;
  std::thread blocked([&, tx2 = std::move(tx2)] { result = tx2.send_blocking(1); });
  { auto gone = std::move(rx2); }
  blocked.join();
  EXPECT_FALSE(result.ok());
}

TEST(AsyncOneshot, DeliversOnceOrReportsTheLostSender) {
  asio::io_context ctx;
  {
    auto [tx, rx] = oneshot<std::unique_ptr<int>>();
    std::thread t([tx = std::move(tx)]() mutable { ASSERT_TRUE(tx.send(std::make_unique<int>(7)).ok()); });
    auto v = run(ctx, rx.recv());
    t.join();
    ASSERT_TRUE(v && *v);
    EXPECT_EQ(**v, 7);
  }
  {
    auto [tx, rx] = oneshot<int>();
    auto waiter = spawn(ctx.get_executor(), rx.recv());
    run(ctx, yield());
    { auto gone = std::move(tx); }
    EXPECT_EQ(*run(ctx, waiter.join()), std::nullopt);
  }
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1).ok());
  }
}

TEST(AsyncWatch, LatestValueChangesAndClose) {
  asio::io_context ctx;
  auto [tx, rx] = watch<int>(0);
  auto other = tx.subscribe();
  EXPECT_FALSE(rx.has_changed());

  // Several writes before a reader looks: it sees only the latest, once.
  tx.send(1);
  tx.send(2);
  EXPECT_TRUE(run(ctx, rx.changed()));
  EXPECT_EQ(rx.get(), 2);
  EXPECT_FALSE(rx.has_changed());

  // A waiting reader is woken by a write from another thread.
  auto waiting = spawn(ctx.get_executor(), rx.changed());
  run(ctx, yield());
  EXPECT_FALSE(waiting.is_finished());
  std::thread([&tx] { tx.modify([](int& v) { v += 40; }); }).join();
  EXPECT_TRUE(*run(ctx, waiting.join()));
  EXPECT_EQ(rx.get_and_mark_seen(), 42);

  // wait_for checks the current value first, then each change.
  EXPECT_EQ(run(ctx, rx.wait_for([](int v) { return v == 42; })), 42);
  auto until = spawn(ctx.get_executor(), other.wait_for([](int v) { return v > 100; }));
  tx.send(50);
  tx.send(150);
  EXPECT_EQ(*run(ctx, until.join()), 150);

  // Writer gone: an unseen value is still reported, then the close.
  tx.send(7);
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rx.is_closed());
  EXPECT_TRUE(run(ctx, rx.changed()));
  EXPECT_EQ(rx.get(), 7);
  EXPECT_FALSE(run(ctx, rx.changed()));
  EXPECT_EQ(run(ctx, other.wait_for([](int v) { return v == 1000; })), std::nullopt);
}

}  // namespace
