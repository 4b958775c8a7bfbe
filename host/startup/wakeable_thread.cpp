#include "host/startup/wakeable_thread.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace startup {

common::Result<WakeableThread> WakeableThread::start(std::string name, std::function<void(int wake)> body) {
  WakeableThread t;
  t.wake_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!t.wake_) return common::os_error(errno);
  auto thread = common::async::OwnedThread::start(
      std::move(name), [wake = t.wake_.get(), body = std::move(body)] { body(wake); });
  if (!thread.ok()) return std::move(thread).error();
  t.thread_ = std::move(*thread);
  return t;
}

WakeableThread::~WakeableThread() {
  if (!wake_) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

}  // namespace startup
