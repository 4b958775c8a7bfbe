#include "common/process/run.hpp"

#include "common/async/task.hpp"
#include "common/async/timer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <exception>

namespace common::process {

namespace {

Error io_error(const boost::system::error_code& ec) { return Error(ec.message()); }

async::awaitable<Result<Output>> collect(Child& child, const RunOptions& options) {
  auto ex = co_await asio::this_coro::executor;
  auto in = child.take_stdin();
  auto err = child.take_stderr();
  async::ScopedTask<Result<void>> writer;
  if (in) writer = async::spawn_scoped(ex, write_all(std::move(in), options.input), "child stdin");
  async::ScopedTask<Result<std::string>> err_reader;
  if (err) err_reader = async::spawn_scoped(ex, read_capped(std::move(err), options.output_cap), "child stderr");

  Output output;
  auto out = co_await read_capped(child.take_stdout(), options.output_cap);
  ORVELLA_CO_TRY(out);
  output.out = std::move(*out);
  if (writer.valid()) ORVELLA_CO_TRY(co_await writer.join());
  if (err_reader.valid()) {
    auto e = co_await err_reader.join();
    ORVELLA_CO_TRY(e);
    output.err = std::move(*e);
  }
  auto status = co_await child.async_wait();
  ORVELLA_CO_TRY(status);
  output.status = *status;
  co_return output;
}

// Kills the child's group and waits for its exit; used on every failed run.
async::awaitable<void> finish_killed(Child& child) {
  (void)child.kill();
  (void)co_await child.async_wait();
}

}  // namespace

async::awaitable<Result<std::string>> read_capped(UniqueFd fd, std::size_t cap) {
  if (!fd) co_return fail("no stream to read");
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd.release());
  std::string data;
  char buf[16384];
  for (;;) {
    // Never ask for more than one byte past the cap.
    const std::size_t room = cap + 1 - data.size();
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf, std::min(room, sizeof buf)),
                                                   asio::as_tuple(asio::use_awaitable));
    data.append(buf, n);
    if (data.size() > cap) co_return fail(ErrorKind::too_large, kOutputTooLarge);
    if (ec == asio::error::eof) co_return data;
    if (ec == asio::error::operation_aborted) async::detail::throw_aborted();
    if (ec) co_return io_error(ec);
  }
}

async::awaitable<Result<void>> write_all(UniqueFd fd, std::string data) {
  if (!fd) co_return fail("no stream to write");
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd.release());
  if (!data.empty()) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == asio::error::operation_aborted) async::detail::throw_aborted();
    if (ec) co_return io_error(ec);
  }
  co_return Result<void>{};
}

async::awaitable<Result<Output>> run(Command cmd, RunOptions options) {
  cmd.stdout_mode = Stdio::pipe;
  auto spawned = spawn(cmd);
  ORVELLA_CO_TRY(spawned);
  Child child = std::move(*spawned);  // killed and reaped when this frame goes

  std::optional<Result<Output>> collected;
  if (options.time_limit) {
    auto r = co_await async::with_timeout(*options.time_limit, collect(child, options));
    if (!r) {
      co_await finish_killed(child);
      co_return fail(ErrorKind::timed_out, kTimedOut);
    }
    collected.emplace(std::move(*r));
  } else {
    collected.emplace(co_await collect(child, options));
  }
  if (!collected->ok()) co_await finish_killed(child);
  co_return std::move(*collected);
}

Result<Output> run_blocking(Command cmd, RunOptions options) {
  asio::io_context ctx;
  std::optional<Result<Output>> out;
  std::exception_ptr error;
  asio::co_spawn(
      ctx,
      [](std::optional<Result<Output>>& o, Command c, RunOptions opts) -> async::awaitable<void> {
        o.emplace(co_await run(std::move(c), std::move(opts)));
      }(out, std::move(cmd), std::move(options)),
      [&](std::exception_ptr e) { error = e; });
  ctx.run();
  if (error || !out) return fail("child run failed");
  return std::move(*out);
}

}  // namespace common::process
