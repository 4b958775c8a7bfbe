#include "host/startup/stdin_watchdog.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

namespace startup {

void watch_stdin(const BeforeExit& before_exit) {
  char byte;
  for (;;) {
    const ssize_t n = ::read(0, &byte, 1);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (before_exit) before_exit();
    std::fflush(stdout);
    ::_exit(0);
  }
}

common::Result<void> spawn_stdin_watchdog(BeforeExit before_exit) {
  try {
    std::thread t([before_exit = std::move(before_exit)] {
      // Thread names are limited to 15 bytes.
      ::pthread_setname_np(::pthread_self(), std::string("bridge-stdin-watchdog").substr(0, 15).c_str());
      watch_stdin(before_exit);
    });
    t.detach();
  } catch (const std::system_error& e) {
    return common::os_error(e.code().value());
  }
  return common::ok();
}

}  // namespace startup
