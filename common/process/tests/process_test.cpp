#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "common/process/process.hpp"
#include "common/process/run.hpp"
#include "tests/support/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <optional>
#include <string>

namespace {

namespace asio = boost::asio;
using namespace common::process;
using namespace std::chrono_literals;
namespace async = common::async;

Command sh(std::string script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return c;
}

// True when `pid` is no child of ours any more (reaped), false while it exists or is a zombie.
bool reaped(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// Waits for any process (not necessarily our child) to end, through a pidfd.
bool wait_gone(pid_t pid, int timeout_ms) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int r = poll(&p, 1, timeout_ms);
  close(fd);
  return r == 1;
}

TEST(ProcessRun, OutputCap) {
  struct Case {
    std::size_t produced;
    std::size_t cap;
    bool ok;
  };
  const Case cases[] = {
      {0, 10, true}, {10, 10, true}, {11, 10, false}, {1 << 20, 1 << 20, true}, {(1 << 20) + 1, 1 << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.produced) + " bytes, cap " + std::to_string(c.cap));
    auto cmd = sh("head -c " + std::to_string(c.produced) + " /dev/zero");
    RunOptions opts;
    opts.output_cap = c.cap;
    opts.time_limit = 30s;
    auto r = run_blocking(cmd, opts);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
    if (c.ok) {
      EXPECT_EQ(r->out.size(), c.produced);
      EXPECT_TRUE(r->status.success());
    } else {
      EXPECT_EQ(r.error().message(), kOutputTooLarge);
      EXPECT_EQ(r.error().kind(), common::ErrorKind::too_large);
    }
  }
}

TEST(ProcessRun, InputOutputStatusAndEnvironment) {
  setenv("ORVELLA_TEST_REMOVED", "gone", 1);
  setenv("ORVELLA_TEST_KEPT", "kept", 1);
  setenv("ORVELLA_TEST_REPLACED", "old", 1);
  auto cmd = sh(
      "printf '%s|%s|%s|%s|' \"${ORVELLA_TEST_REMOVED-unset}\" \"$ORVELLA_TEST_KEPT\" \"$ORVELLA_TEST_REPLACED\" "
      "\"$ORVELLA_TEST_NEW\"; pwd; cat; echo to-stderr >&2; exit 3");
  cmd.stdin_mode = Stdio::pipe;
  cmd.stderr_mode = Stdio::pipe;
  cmd.env_remove = {"ORVELLA_TEST_REMOVED"};
  cmd.env_set = {{"ORVELLA_TEST_REPLACED", "new"}, {"ORVELLA_TEST_NEW", "a=b c"}};
  const auto dir = std::filesystem::temp_directory_path();
  cmd.cwd = dir.string();
  RunOptions opts;
  opts.input = std::string(200000, 'x');  // more than a pipe holds
  opts.time_limit = 30s;
  auto r = run_blocking(cmd, opts);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, (ExitStatus{3, 0}));
  EXPECT_FALSE(r->status.success());
  EXPECT_EQ(r->out, "unset|kept|new|a=b c|" + std::filesystem::canonical(dir).string() + "\n" + opts.input);
  EXPECT_EQ(r->err, "to-stderr\n");
  unsetenv("ORVELLA_TEST_REMOVED");
  unsetenv("ORVELLA_TEST_KEPT");
  unsetenv("ORVELLA_TEST_REPLACED");
}

TEST(ProcessRun, ArgumentsAreNeverParsedByAShell) {
  Command c;
  c.program = "printf";  // found through PATH
  c.args = {"%s\\n", "$(echo no)", "a b;c", "*"};
  auto r = run_blocking(c, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, "$(echo no)\na b;c\n*\n");
}

TEST(ProcessRun, StartFailuresCarryTheSystemsText) {
  struct Case {
    Command cmd;
    std::string message;
  };
  Command missing;
  missing.program = "/nonexistent/program";
  Command bad_cwd = sh("true");
  bad_cwd.cwd = "/nonexistent-folder";
  const auto plain = std::filesystem::temp_directory_path() / ("orvella-plain-" + std::to_string(getpid()));
  { std::ofstream(plain) << "#!/bin/sh\n"; }
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Command not_exec;
  not_exec.program = plain.string();
  for (const auto& c : {Case{missing, "No such file or directory"}, Case{bad_cwd, "No such file or directory"},
                        Case{not_exec, "Permission denied"}}) {
    auto r = run_blocking(c.cmd, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
  std::filesystem::remove(plain);
}

TEST(ProcessRun, TimeLimitKillsTheWholeGroup) {
  // The child starts a grandchild that would outlive it, reports its pid, then hangs.
  const auto fifo = std::filesystem::temp_directory_path() / ("orvella-limit-" + std::to_string(getpid()));
  std::filesystem::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  pid_t grandchild = 0;
  std::thread reader([&] {
    int fd = open(fifo.c_str(), O_RDONLY);
    char buf[32] = {};
    if (fd >= 0 && read(fd, buf, sizeof buf - 1) > 0) grandchild = static_cast<pid_t>(std::atoi(buf));
    if (fd >= 0) close(fd);
  });
  auto cmd = sh("sleep 600 & echo $! > '" + fifo.string() + "'; exec sleep 600");
  RunOptions opts;
  opts.time_limit = 1s;
  auto r = run_blocking(cmd, opts);
  reader.join();
  std::filesystem::remove(fifo);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kTimedOut);
  EXPECT_EQ(r.error().kind(), common::ErrorKind::timed_out);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(wait_gone(grandchild, 20000));
}

TEST(ProcessChild, DropKillsGrandchildrenAndReaps) {
  auto cmd = sh("sleep 600 & echo $!; exec sleep 600");
  cmd.stdout_mode = Stdio::pipe;
  auto child = spawn(cmd);
  ASSERT_TRUE(child.ok()) << child.error().message();
  const pid_t pid = child->pid();
  auto out = child->take_stdout();
  char buf[32] = {};
  ssize_t n = read(out.get(), buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  const pid_t grandchild = static_cast<pid_t>(std::atoi(buf));
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(getpgid(grandchild), pid) << "the child leads its own group";
  EXPECT_EQ(getsid(pid), pid) << "the child leads its own session";

  { auto dropped = std::move(*child); }
  EXPECT_TRUE(wait_gone(grandchild, 20000));
  EXPECT_TRUE(detail::wait_reaped(pid, 20000ms));
  EXPECT_TRUE(reaped(pid));
}

TEST(ProcessChild, ExitedChildIsReapedOnDropAndItsGroupKilled) {
  // The child exits at once, leaving a grandchild in its group.
  auto cmd = sh("sleep 600 & echo $!");
  cmd.stdout_mode = Stdio::pipe;
  auto child = spawn(cmd);
  ASSERT_TRUE(child.ok());
  const pid_t pid = child->pid();
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->success());
  char buf[32] = {};
  ASSERT_GT(read(child->take_stdout().get(), buf, sizeof buf - 1), 0);
  const pid_t grandchild = static_cast<pid_t>(std::atoi(buf));
  EXPECT_FALSE(reaped(pid)) << "kept as a zombie while owned";
  { auto dropped = std::move(*child); }
  EXPECT_TRUE(reaped(pid));
  EXPECT_TRUE(wait_gone(grandchild, 20000));
}

TEST(ProcessChild, StdinKeptOpenUntilClosed) {
  // Like a sidecar: the child lives until its stdin ends.
  auto cmd = sh("cat >/dev/null; exit 7");
  cmd.stdin_mode = Stdio::pipe;
  auto child = spawn(cmd);
  ASSERT_TRUE(child.ok());
  auto in = child->take_stdin();
  auto first = child->try_wait();
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->has_value());

  asio::io_context ctx;
  auto waiter = async::spawn(ctx.get_executor(), child->async_wait());
  EXPECT_EQ(test_support::run(ctx, waiter.join_for(100ms)), std::nullopt);  // still running
  ASSERT_EQ(write(in.get(), "hello", 5), 5);
  in.reset();  // end of input
  auto status = test_support::run(ctx, waiter.join());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, (ExitStatus{7, 0}));
}

TEST(ProcessChild, KillAndSignalStatus) {
  auto child = spawn(sh("exec sleep 600"));
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->kill().ok());
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(child->kill().ok()) << "killing an exited child is harmless";
}

TEST(ProcessChild, OnlyTheStandardStreamsReachTheChild) {
  // A descriptor of ours without close-on-exec must not leak into the child.
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  auto r = run_blocking(sh("ls /proc/self/fd"), {});
  close(leaked);
  ASSERT_TRUE(r.ok());
  // 0, 1, 2 and the descriptor ls itself opens to list the folder.
  int count = 0;
  for (char ch : r->out) count += ch == '\n';
  EXPECT_LE(count, 4) << r->out;
}

TEST(ProcessChild, SigpipeNeverKillsUs) {
  // The child exits without reading; writing its input must fail, not kill us.
  auto cmd = sh("exit 0");
  cmd.stdin_mode = Stdio::pipe;
  RunOptions opts;
  opts.input = std::string(1 << 20, 'y');
  opts.time_limit = 30s;
  auto r = run_blocking(cmd, opts);
  EXPECT_FALSE(r.ok());
  // And a child whose own writes hit a closed pipe gets the default SIGPIPE.
  auto yes = run_blocking(sh("yes | head -c 10"), {});
  ASSERT_TRUE(yes.ok());
  EXPECT_EQ(yes->out.size(), 10u);
}

TEST(ProcessLaunch, DetachedLaunchRunsOnItsOwnWithoutTheRemovedNames) {
  setenv("ORVELLA_TEST_REMOVED", "gone", 1);
  setenv("ORVELLA_TEST_KEPT", "kept", 1);
  const auto dir = std::filesystem::temp_directory_path();
  const auto fifo = dir / ("orvella-launch-" + std::to_string(getpid()));
  std::filesystem::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Read-write, so that opening never blocks and the child's open finds a reader.
  const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  auto launched = launch_detached(
      "/bin/sh",
      {"-c", "printf '%s|%s|%s|%s|%s\\n' $$ \"$(cut -d ' ' -f 6 /proc/$$/stat)\" \"${ORVELLA_TEST_REMOVED-unset}\" "
             "\"$ORVELLA_TEST_KEPT\" \"$(pwd)\" > '" + fifo.string() + "'"},
      dir.string(), {"ORVELLA_TEST_REMOVED"});
  unsetenv("ORVELLA_TEST_REMOVED");
  unsetenv("ORVELLA_TEST_KEPT");
  ASSERT_TRUE(launched.ok()) << launched.error().message();
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) == 1) {
      char buf[256];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) line.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  std::filesystem::remove(fifo);
  ASSERT_NE(line.find('\n'), std::string::npos) << line;
  const pid_t pid = static_cast<pid_t>(std::atoi(line.c_str()));
  ASSERT_GT(pid, 0);
  const std::string self = std::to_string(pid);
  EXPECT_EQ(line, self + "|" + self + "|unset|kept|" + std::filesystem::canonical(dir).string() + "\n")
      << "a session of its own, the name removed, the rest kept, in its folder";
  EXPECT_TRUE(detail::wait_reaped(pid, 20000ms));
  EXPECT_TRUE(reaped(pid));

  auto missing = launch_detached("/nonexistent/program");
  ASSERT_FALSE(missing.ok());
}

TEST(ProcessRun, CancelledRunKillsTheChild) {
  const auto fifo = std::filesystem::temp_directory_path() / ("orvella-run-" + std::to_string(getpid()));
  std::filesystem::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  asio::io_context ctx;
  auto cmd = sh("echo $$ > '" + fifo.string() + "'; exec sleep 600");
  auto task = async::spawn(ctx.get_executor(), run(cmd, {}));
  EXPECT_EQ(test_support::run(ctx, task.join_for(50ms)), std::nullopt);  // started and running
  char buf[32] = {};
  {
    int fd = open(fifo.c_str(), O_RDONLY);  // the child has it open for writing by now or soon
    ASSERT_GE(fd, 0);
    ASSERT_GT(read(fd, buf, sizeof buf - 1), 0);
    close(fd);
  }
  std::filesystem::remove(fifo);
  const pid_t pid = static_cast<pid_t>(std::atoi(buf));
  ASSERT_GT(pid, 0);
  task.abort();
  auto joined = test_support::run(ctx, task.join());
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().message(), async::kTaskAborted);
  EXPECT_EQ(joined.error().kind(), common::ErrorKind::aborted);
  EXPECT_TRUE(wait_gone(pid, 20000));
  EXPECT_TRUE(detail::wait_reaped(pid, 20000ms));
}

}  // namespace
