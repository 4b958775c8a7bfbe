// --exit-on-stdin-close: a thread that ends the process once standard input ends, so that a
// host started by another program goes away with it.
#pragma once

#include "common/core/error.hpp"

namespace startup {

// Starts the detached watchdog thread.
common::Result<void> spawn_stdin_watchdog();
// Reads standard input until it ends, then flushes standard output and ends the process.
[[noreturn]] void watch_stdin();

}  // namespace startup
