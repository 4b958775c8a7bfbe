// Running blocking work on a thread pool and awaiting its result.
#pragma once

#include "common/async/oneshot.hpp"
#include "common/async/task.hpp"
#include "common/core/error.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

namespace common::async {

// Runs `f` on `pool` and waits for its result: Result<R> for a function
// returning R (a function returning Result<R> is not wrapped twice). An
// exception from `f` becomes "task failed: <what>". Cancelling the wait does not
// stop `f`; its result is then dropped.
template <class F>
auto run_blocking(asio::thread_pool::executor_type pool, F f)
    -> awaitable<Result<typename detail::Flatten<std::invoke_result_t<F&>>::type>> {
  using R = std::invoke_result_t<F&>;
  using Out = Result<typename detail::Flatten<R>::type>;
  auto [tx, rx] = oneshot<Out>();
  asio::post(pool, [tx = std::move(tx), f = std::move(f)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        (void)tx.send(Out{});
      } else {
        (void)tx.send(Out(f()));
      }
    } catch (...) {
      (void)tx.send(Out(detail::task_exception_error(std::current_exception())));
    }
  });
  auto r = co_await rx.recv();
  if (!r) co_return fail("blocking work was dropped");
  co_return std::move(*r);
}

}  // namespace common::async
