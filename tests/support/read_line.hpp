// One line from a child's pipe, bounded: for tests that talk with a probe
// program over its standard output.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace test_support {

// One line of `fd` within `limit`, without its newline (empty when none came:
// the limit passed, or the pipe ended or failed first).
inline std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) <= 0) return {};
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace test_support
