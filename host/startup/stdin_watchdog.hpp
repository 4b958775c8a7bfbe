// --exit-on-stdin-close: a thread that ends the process once standard input ends, so that a
// host started by another program goes away with it.
#pragma once

#include <functional>

#include "common/core/error.hpp"

namespace startup {

// Called once standard input has ended, before the process ends: releases the
// keys and buttons a controller left held. It must return within a short bound
// of its own; the exit never waits longer.
using BeforeExit = std::function<void()>;

// Starts the detached watchdog thread.
common::Result<void> spawn_stdin_watchdog(BeforeExit before_exit = {});
// Reads standard input until it ends, runs `before_exit`, then flushes standard
// output and ends the process.
[[noreturn]] void watch_stdin(const BeforeExit& before_exit = {});

}  // namespace startup
