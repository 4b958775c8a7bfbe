// Driving coroutines from a test body: one runner for every component's tests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

namespace test_support {

namespace asio = boost::asio;

// Runs `io` until `aw` completes, then returns; other tasks still waiting on `io`
// carry on at the next run. Fails the test when `aw` has not finished within
// `limit`; an exception thrown by `aw` is rethrown here, so the test fails with it.
inline void run(asio::io_context& io, asio::awaitable<void> aw,
                std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  std::exception_ptr error;
  bool done = false;
  auto on_done = [&](std::exception_ptr e) {
    error = e;
    done = true;
    io.stop();
  };
  asio::co_spawn(io, std::move(aw), on_done);
  io.restart();
  io.run_for(limit);
  EXPECT_TRUE(done) << "test coroutine did not finish within "
                    << std::chrono::duration_cast<std::chrono::seconds>(limit).count() << " s";
  if (error) std::rethrow_exception(error);
}

// The same for a coroutine made by `body`, which lives until the run ends.
inline void run(asio::io_context& io, const std::function<asio::awaitable<void>()>& body,
                std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  run(io, body(), limit);
}

namespace detail {
template <class T>
asio::awaitable<void> store_into(std::optional<T>& out, asio::awaitable<T> aw) {
  out.emplace(co_await std::move(aw));
}
}  // namespace detail

// Runs `aw` and returns its value; throws when it did not finish in time.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw,
      std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  std::optional<T> out;
  run(io, detail::store_into(out, std::move(aw)), limit);
  if (!out) throw std::runtime_error("test coroutine gave no result");
  return std::move(*out);
}

// Lets the other ready coroutines on the same executor run `n` times over.
inline asio::awaitable<void> yield(int n = 8) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < n; ++i) co_await asio::post(ex, asio::use_awaitable);
}

}  // namespace test_support
