// Helpers for driving coroutines in tests.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace test_support {

namespace asio = boost::asio;

template <class T>
asio::awaitable<void> store_into(std::optional<T>& out, asio::awaitable<T> aw) {
  out.emplace(co_await std::move(aw));
}

// Runs `ctx` until `aw` completes (or until the generous limit), rethrowing its
// exception. Fails the test when the limit passes.
inline void run(asio::io_context& ctx, asio::awaitable<void> aw, std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr e) {
    error = e;
    done = true;
    ctx.stop();  // other tasks may still wait; the next run() carries them on
  });
  ctx.restart();
  ctx.run_for(limit);
  EXPECT_TRUE(done) << "coroutine did not finish in time";
  if (error) std::rethrow_exception(error);
}

template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::optional<T> out;
  run(ctx, store_into(out, std::move(aw)), limit);
  if (!out) throw std::runtime_error("no result");
  return std::move(*out);
}

// Lets other ready coroutines on the same executor run `n` times over.
inline asio::awaitable<void> yield(int n = 8) {
  for (int i = 0; i < n; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace test_support
