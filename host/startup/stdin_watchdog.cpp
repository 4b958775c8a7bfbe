#include "host/startup/stdin_watchdog.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

namespace startup {

void watch_stdin() {
  char byte;
  for (;;) {
    const ssize_t n = ::read(0, &byte, 1);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    std::fflush(stdout);
    ::_exit(0);
  }
}

common::Result<void> spawn_stdin_watchdog() {
  try {
    std::thread t([] {
      // Thread names are limited to 15 bytes.
      ::pthread_setname_np(::pthread_self(), std::string("bridge-stdin-watchdog").substr(0, 15).c_str());
      watch_stdin();
    });
    t.detach();
  } catch (const std::system_error& e) {
    return common::os_error(e.code().value());
  }
  return common::ok();
}

}  // namespace startup
