// --exit-on-stdin-close: a thread that ends the process once standard input ends, so that a
// host started by another program goes away with it.
#pragma once

#include <functional>
#include <utility>

#include "common/core/error.hpp"
#include "host/startup/wakeable_thread.hpp"

namespace startup {

// Called once standard input has ended, before the process ends: releases the
// keys and buttons a controller left held. It must return within a short bound
// of its own; the exit never waits longer.
using BeforeExit = std::function<void()>;

// The watchdog thread ("bridge-stdin-wa"), owned by the run that started it: dropping it
// stops the thread (standard input is left as it is) and joins it.
class StdinWatchdog {
public:
  static common::Result<StdinWatchdog> start(BeforeExit before_exit = {});
  StdinWatchdog(StdinWatchdog&&) noexcept = default;
  StdinWatchdog& operator=(StdinWatchdog&&) noexcept = delete;

private:
  explicit StdinWatchdog(WakeableThread thread) : thread_(std::move(thread)) {}
  WakeableThread thread_;
};

// Reads standard input until it ends, runs `before_exit`, then flushes standard
// output and ends the process.
[[noreturn]] void watch_stdin(const BeforeExit& before_exit = {});

// How host mode ends, from any thread: `before_exit`, standard output flushed, then the
// process ends with `status`. No destructor runs: the signalling, the sessions and their
// threads are still going, and their connections close with the process.
[[noreturn]] void end_host(int status, const BeforeExit& before_exit = {});

}  // namespace startup
