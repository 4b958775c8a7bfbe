// Running a child to completion: its input written, its output collected under
// a cap, the whole run under a time limit.
#pragma once

#include "common/async/wait_list.hpp"
#include "common/core/error.hpp"
#include "common/process/process.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace common::process {

// Failures of run() a caller can tell apart, by kind: too_large and timed_out.
inline constexpr const char* kOutputTooLarge = "output too large";
inline constexpr const char* kTimedOut = "timed out";

struct RunOptions {
  // Written to the child's stdin, which is then closed (an empty input closes it
  // at once). Ignored when the command's stdin is not a pipe.
  std::string input;
  // Most bytes read from stdout (and stderr when read); one byte more fails the
  // run with kOutputTooLarge.
  std::size_t output_cap = 1024 * 1024;
  // Limit on the whole run (writing, reading and waiting for the exit).
  std::optional<std::chrono::steady_clock::duration> time_limit;
};

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;  // only when the command's stderr is a pipe
};

// Starts `cmd` (stdout is always a pipe here) and collects its output until it
// exits. A start failure gives the system's description; on a failed collection
// (write or read error, output over the cap, time limit) the child's group is
// killed and reaped before the error returns. A non-zero exit is not an error:
// it is in the status. Cancelling the coroutine kills the child as well.
async::awaitable<Result<Output>> run(Command cmd, RunOptions options);

// The same for a plain thread.
Result<Output> run_blocking(Command cmd, RunOptions options);

// Reads `fd` (non-blocking mode is set) to its end, holding at most cap + 1 bytes.
async::awaitable<Result<std::string>> read_capped(UniqueFd fd, std::size_t cap);

// Writes all of `data` to `fd`, then closes it.
async::awaitable<Result<void>> write_all(UniqueFd fd, std::string data);

}  // namespace common::process
