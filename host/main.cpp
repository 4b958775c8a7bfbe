// Process entry of OrvellaHost: builds the runtime and runs the start-up's main routine, which
// hands host mode over to the signalling side given here. SIGTERM and SIGINT are taken by a
// thread of their own and stop host mode in order (host/startup/host_stop.hpp).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include "host/signaling/host_mode.hpp"
#include "host/startup/host_stop.hpp"
#include "host/startup/main_routine.hpp"

int main(int argc, char** argv) {
  // Every session starts its own streaming, ICE and capture threads, and glibc gives each new
  // thread an arena of its own (up to eight per core) that keeps its pages after the thread ends:
  // resident memory then climbs with every session. A few shared arenas hold it level. The limit
  // must be set before a second thread allocates; an explicit MALLOC_ARENA_MAX wins.
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 2);
  // Before any thread exists, so that every thread inherits the mask and the signals reach the
  // signal thread alone.
  startup::block_stop_signals();

  cli::CliArgs args = cli::CliArgs::parse(argc, argv);

  // Outlives every thread that may ask for the stop: the signal thread below is joined before it
  // goes, and the run's own (the stdin watchdog) before the run returns. The run lets go of what
  // it armed the stop with before it returns.
  startup::HostStop stop;
  auto signals = startup::StopSignals::start(stop);
  if (!signals.ok()) {
    std::fprintf(stderr, "Failed starting the signal thread: %s\n", signals.error().report().c_str());
    return 101;
  }

  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::optional<boost::asio::io_context> runtime;
  try {
    runtime.emplace(static_cast<int>(workers));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }

  std::optional<common::Result<std::optional<int>>> outcome;
  boost::asio::co_spawn(
      *runtime,
      [&]() -> boost::asio::awaitable<void> { outcome = co_await startup::run(std::move(args), host_signaling::run, stop); },
      [&](std::exception_ptr failure) {
        if (failure) {
          try {
            std::rethrow_exception(failure);
          } catch (const std::exception& e) {
            outcome = common::fail(e.what());
          } catch (...) {
            outcome = common::fail("unknown failure");
          }
        }
        runtime->stop();
      });
  std::vector<std::thread> pool;
  try {
    for (unsigned i = 1; i < workers; ++i) pool.emplace_back([&] { runtime->run(); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::_Exit(101);
  }
  runtime->run();
  for (auto& t : pool) t.join();
  std::fflush(stdout);

  if (!outcome) return 0;
  if (outcome->ok()) return outcome->value().value_or(0);
  const std::string report = outcome->error().report() + "\n";
  std::fputs(report.c_str(), stderr);
  return 1;
}
