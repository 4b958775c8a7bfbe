// What a process holds, read from /proc: open file descriptors, threads and resident memory.
// The soak tests compare these across many cycles of the same work.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

namespace test_support {

struct ProcessUsage {
  std::size_t fds = 0;
  std::size_t threads = 0;
  std::uint64_t rss_kib = 0;

  friend std::ostream& operator<<(std::ostream& os, const ProcessUsage& u) {
    return os << u.fds << " fds, " << u.threads << " threads, " << u.rss_kib << " KiB resident";
  }
};

// The usage of `pid` (this process by default); zeros for a process that is gone.
inline ProcessUsage process_usage(pid_t pid = ::getpid()) {
  namespace fs = std::filesystem;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  ProcessUsage u;
  std::error_code ec;
  for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) ++u.fds;
  for (fs::directory_iterator it(proc / "task", ec), end; !ec && it != end; it.increment(ec)) ++u.threads;
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kib = std::stoull(line.substr(6));
  return u;
}

// Whether this build carries AddressSanitizer, whose quarantine holds freed memory back: resident
// memory then says little about leaks (LeakSanitizer covers them).
constexpr bool kAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

}  // namespace test_support
