// File descriptors: one owner type and the blocking write loop.
#pragma once

#include <string_view>
#include <utility>

#include "common/core/error.hpp"

namespace common {

// A file descriptor owned by one object; closed when the owner goes.
class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes now and gives 0 or the error number of the close (which can report
  // a failed write-back). Nothing is held afterwards.
  int close() noexcept;

private:
  int fd_ = -1;
};

// Writes all of `data` to the blocking descriptor `fd`: a write cut short by a
// signal is retried, a partial one continued. The error is the system's
// (os_error) of the write that failed.
Result<void> write_all(int fd, std::string_view data);

}  // namespace common
