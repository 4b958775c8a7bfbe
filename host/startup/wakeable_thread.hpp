// A thread that waits in poll() on descriptors of its own and, beside them, on a wake-up
// descriptor (an eventfd) its owner writes once to make the body return.
#pragma once

#include <functional>
#include <string>

#include "common/async/thread.hpp"
#include "common/core/error.hpp"
#include "common/core/fd.hpp"

namespace startup {

class WakeableThread {
public:
  // Makes the wake-up descriptor, then starts `body` with it on a thread named `name`. The body
  // returns once the descriptor becomes readable.
  static common::Result<WakeableThread> start(std::string name, std::function<void(int wake)> body);
  WakeableThread(WakeableThread&&) noexcept = default;
  WakeableThread& operator=(WakeableThread&&) noexcept = delete;
  // Writes the wake-up descriptor and joins the thread.
  ~WakeableThread();

private:
  WakeableThread() = default;
  common::UniqueFd wake_;              // an eventfd; written once, to stop the thread
  common::async::OwnedThread thread_;  // declared last: joined before the descriptor closes
};

}  // namespace startup
