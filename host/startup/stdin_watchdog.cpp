#include "host/startup/stdin_watchdog.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

namespace startup {

namespace {

// Reads standard input until it ends (true) or `stop_fd` becomes readable (false).
bool read_until_end(int stop_fd) {
  pollfd fds[2] = {{0, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  char byte;
  for (;;) {
    const int ready = ::poll(fds, stop_fd >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    if (stop_fd >= 0 && fds[1].revents != 0) return false;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(0, &byte, 1);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return true;
  }
}

}  // namespace

void end_host(int status, const BeforeExit& before_exit) {
  if (before_exit) before_exit();
  std::fflush(stdout);
  ::_exit(status);
}

void watch_stdin(const BeforeExit& before_exit) {
  (void)read_until_end(-1);
  end_host(0, before_exit);
}

common::Result<StdinWatchdog> StdinWatchdog::start(BeforeExit before_exit) {
  auto thread = WakeableThread::start("bridge-stdin-watchdog", [before_exit = std::move(before_exit)](int stop) {
    if (read_until_end(stop)) end_host(0, before_exit);
  });
  if (!thread.ok()) return std::move(thread).error();
  return StdinWatchdog(std::move(*thread));
}

}  // namespace startup
