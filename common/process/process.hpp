// Child processes: started with posix_spawn in a session of their own, from an
// argument list (never through a shell), with every descriptor of ours closed
// in the child except the three standard streams we hand it.
//
// A Child owns its process. Dropping it kills the child's whole process group
// with SIGKILL (unless the command says otherwise) and the process is always
// reaped: at once when it has already exited, else by a background reaper.
// The exit of a child is observed without reaping it (the zombie keeps its
// process-group id reserved), so the group can still be killed safely later.
#pragma once

#include "common/async/wait_list.hpp"
#include "common/core/error.hpp"
#include "common/core/fd.hpp"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace common::process {

namespace asio = boost::asio;

// The descriptor owner of common/core (common/core/fd.hpp), under the name older
// callers know.
using UniqueFd = common::UniqueFd;

enum class Stdio {
  null,     // /dev/null
  pipe,     // a pipe whose other end the Child hands out
  inherit,  // our own stream
};

struct Command {
  std::string program;  // a path, or a name looked up in our PATH
  std::vector<std::string> args;  // after the program name
  std::optional<std::string> cwd;
  std::vector<std::string> env_remove;  // names removed from our environment
  std::vector<std::pair<std::string, std::string>> env_set;  // then set (replacing)
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::null;
  Stdio stderr_mode = Stdio::null;
  bool kill_on_drop = true;
};

struct ExitStatus {
  int code = -1;   // exit code when the process exited
  int signal = 0;  // the signal that ended it, else 0

  bool exited() const noexcept { return signal == 0; }
  bool success() const noexcept { return signal == 0 && code == 0; }
  std::string describe() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

class Child {
public:
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const noexcept { return pid_; }

  // Our ends of the pipes (invalid when that stream is not a pipe or was taken).
  // Closing the stdin end is how the child is told that input has ended.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // The exit status if the child has exited, without waiting.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child exits.
  Result<ExitStatus> wait();
  // Waits in a coroutine; cancellable (the child is untouched by that).
  async::awaitable<Result<ExitStatus>> async_wait();

  // SIGKILL to the child's process group. Does nothing once the child was
  // reaped; the group may still be killed after the child itself has exited.
  Result<void> kill();

  // Leaves the child running on its own; it will be reaped when it exits.
  void detach();

private:
  friend Result<Child> spawn(const Command& cmd);
  Child() = default;
  void drop() noexcept;

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_, stdout_, stderr_;
  std::optional<ExitStatus> status_;
  bool kill_on_drop_ = true;
};

// Starts the command. The error is the system's description of why it could not start.
Result<Child> spawn(const Command& cmd);

// Starts `program` with `args` to run on its own: in a session of its own with
// its standard streams on /dev/null, never killed by us, and reaped when it
// exits. The names in `env_remove` are removed from the environment it gets
// from us. The error is the system's description of why it could not start.
Result<void> launch_detached(const std::string& program, const std::vector<std::string>& args = {},
                             const std::optional<std::string>& cwd = std::nullopt,
                             const std::vector<std::string>& env_remove = {});

namespace detail {
// Waits until the background reaper has reaped `pid` (true) or the limit passed.
bool wait_reaped(pid_t pid, std::chrono::milliseconds limit);
}  // namespace detail

}  // namespace common::process
