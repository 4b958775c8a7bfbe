// Tearing down an io_context while coroutines are still suspended in our waits.
// The context destroys what it still holds in whatever order its services shut
// down; a frame destroyed then may drop the last sender of a channel whose
// receiver sits in another abandoned frame. None of that may deadlock, and every
// abandoned frame is destroyed (none keeps itself alive).
#include "common/async/channel.hpp"
#include "common/async/mutex.hpp"
#include "common/async/notify.hpp"
#include "common/async/oneshot.hpp"
#include "common/async/select.hpp"
#include "common/async/timer.hpp"
#include "common/async/watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace common::async;
using namespace std::chrono_literals;

awaitable<void> wait_for_item(Receiver<int> rx) { co_await rx.recv(); }

awaitable<void> hold_sender_in_timer(UnboundedSender<int> tx) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
  (void)tx;
}

awaitable<void> wait_for_value(OneshotReceiver<int> rx) { co_await rx.recv(); }

awaitable<void> hold_oneshot_in_timer(OneshotSender<int> tx) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
  (void)tx;
}

// Sets its flag when the frame that holds it is destroyed.
struct Gone {
  bool& set;
  ~Gone() { set = true; }
};

// Runs `body` on its own thread; a deadlock there would otherwise hang the test
// binary until the CTest timeout with nothing said.
template <class F>
void finishes_within(std::chrono::seconds limit, F body) {
  std::packaged_task<void()> task(std::move(body));
  auto done = task.get_future();
  std::thread worker(std::move(task));
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "io_context teardown deadlocked\n");
    std::_Exit(1);
  }
  worker.join();
  done.get();
}

TEST(AsyncTeardown, AbandonedWaitersOnStrandsAreDestroyedWithoutDeadlock) {
  for (int round = 0; round < 20; ++round) {
    finishes_within(10s, [] {
      asio::io_context ctx;
      {
        auto [tx, rx] = unbounded_channel<int>();
        asio::co_spawn(asio::make_strand(ctx), wait_for_item(std::move(rx)), asio::detached);
        asio::co_spawn(asio::make_strand(ctx), hold_sender_in_timer(std::move(tx)), asio::detached);
      }
      {
        auto [tx, rx] = oneshot<int>();
        asio::co_spawn(asio::make_strand(ctx), wait_for_value(std::move(rx)), asio::detached);
        asio::co_spawn(asio::make_strand(ctx), hold_oneshot_in_timer(std::move(tx)), asio::detached);
      }
      ctx.run_for(20ms);
      ctx.stop();
      // ~io_context: the strands shut down, then the timer's frame goes and drops
      // its sender, which wakes (and, with the strand gone, destroys) the receiver.
    });
  }
}

// A coroutine suspended in a select whose branches never finish: destroying the stopped
// context destroys the branches, and with them the select and the coroutine's frame.
TEST(AsyncTeardown, AnAbandonedSelectGoesWithItsBranches) {
  for (const Order order : {Order::biased, Order::random}) {
    bool started = false;
    bool destroyed = false;
    auto waiting = [](Order o, bool& began, bool& gone_flag) -> awaitable<void> {
      Gone gone{gone_flag};
      began = true;
      auto either = select(o, sleep(1h), sleep(1h));
      (void)co_await std::move(either);
    };
    {
      asio::io_context ctx;
      asio::co_spawn(asio::make_strand(ctx), waiting(order, started, destroyed), asio::detached);
      ctx.run_for(20ms);
      ctx.stop();
    }
    EXPECT_TRUE(started);
    EXPECT_TRUE(destroyed) << "the select's frame outlived its io_context";
  }
}

// A coroutine whose own frame holds the channel it waits on: nothing but the context can
// end it, and destroying the context must. The same for the bare io_context and a strand,
// and for every kind of wait of this module.
awaitable<void> recv_on_own_channel(bool& destroyed) {
  Gone gone{destroyed};
  auto [tx, rx] = unbounded_channel<int>();
  (void)co_await rx.recv();
}

awaitable<void> send_into_own_full_channel(bool& destroyed) {
  Gone gone{destroyed};
  auto [tx, rx] = bounded_channel<int>(1);
  (void)co_await tx.send(1);
  (void)co_await tx.send(2);
}

awaitable<void> recv_own_oneshot(bool& destroyed) {
  Gone gone{destroyed};
  auto [tx, rx] = oneshot<int>();
  (void)co_await rx.recv();
}

awaitable<void> wait_for_own_watch(bool& destroyed) {
  Gone gone{destroyed};
  auto [tx, rx] = watch<int>(0);
  (void)co_await rx.changed();
}

awaitable<void> wait_for_own_notify(bool& destroyed) {
  Gone gone{destroyed};
  Notify notify;
  co_await notify.notified();
}

awaitable<void> lock_own_mutex_twice(bool& destroyed) {
  Gone gone{destroyed};
  Mutex mutex;
  auto first = co_await mutex.lock();
  auto second = co_await mutex.lock();
}

TEST(AsyncTeardown, AWaiterOwningWhatItWaitsOnGoesWithItsContext) {
  struct Case {
    const char* name;
    std::function<awaitable<void>(bool&)> body;
  };
  const Case cases[] = {
      {"channel receive", recv_on_own_channel},   {"bounded channel send", send_into_own_full_channel},
      {"oneshot receive", recv_own_oneshot},      {"watch change", wait_for_own_watch},
      {"notify", wait_for_own_notify},            {"mutex lock", lock_own_mutex_twice},
  };
  for (const auto& c : cases) {
    for (const bool on_strand : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (on_strand ? " on a strand" : " on the io_context"));
      bool destroyed = false;
      finishes_within(10s, [&] {
        asio::io_context ctx;
        asio::any_io_executor ex = ctx.get_executor();
        if (on_strand) ex = asio::make_strand(ctx);
        asio::co_spawn(ex, c.body(destroyed), asio::detached);
        ctx.run_for(20ms);
        ctx.stop();
      });
      EXPECT_TRUE(destroyed) << "the waiting frame outlived its io_context";
    }
  }
}

// A wait list can outlive the context of a coroutine parked in it (a channel shared with
// another context): once that context is gone, the channel's other side still works and
// dropping the channel touches nothing of the dead context.
TEST(AsyncTeardown, AChannelOutlivesTheContextOfItsAbandonedReceiver) {
  auto [tx, rx] = unbounded_channel<int>();
  bool destroyed = false;
  {
    asio::io_context ctx;
    asio::co_spawn(
        asio::make_strand(ctx),
        [](Receiver<int> waiting, bool& gone_flag) -> awaitable<void> {
          Gone gone{gone_flag};
          (void)co_await waiting.recv();
        }(std::move(rx), destroyed),
        asio::detached);
    ctx.run_for(20ms);
  }
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(tx.send(1).ok()) << "the receiver went with its frame, so the channel is closed";
}

}  // namespace
