#include "host/startup/host_stop.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "common/core/log.hpp"
#include "host/startup/stdin_watchdog.hpp"

namespace startup {

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The signal's default action, at once: it ends the process as if we had never taken it.
[[noreturn]] void end_by(int signal) {
  std::fflush(stdout);
  ::signal(signal, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);  // not reached: the default action of both signals ends the process
}

[[noreturn]] void wait_for_the_end() {
  for (;;) ::pause();
}

const char* signal_name(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

// The body of the signal thread: returns once `wake` is written.
void serve_signals(int signals, int wake, HostStop& stop) {
  using Clock = HostStop::Clock;
  bool asked = false;  // this thread started the stop, and finishes it at its deadline
  for (;;) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {wake, POLLIN, 0}};
    int timeout = -1;
    const auto deadline = stop.deadline();
    if (asked && deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout = int(std::clamp<long long>(left, 0, 60000));
    }
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready == 0) {
      // The sessions have not closed in time.
      if (asked && deadline && Clock::now() >= *deadline) stop.finish();
      continue;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    signalfd_siginfo info{};
    if (::read(signals, &info, sizeof info) != ssize_t(sizeof info)) continue;
    const int signal = int(info.ssi_signo);
    if (!asked && stop.request(signal_name(signal)) == HostStop::Begun::sessions) {
      asked = true;
      continue;
    }
    end_by(signal);
  }
}

}  // namespace

void HostStop::arm(std::function<void()> release) {
  std::lock_guard lock(mutex_);
  release_ = std::move(release);
  armed_ = true;
}

bool HostStop::begin_sessions(std::function<void()> ask_close) {
  std::lock_guard lock(mutex_);
  if (deadline_) return false;
  ask_close_ = std::move(ask_close);
  return true;
}

void HostStop::disarm() {
  std::function<void()> release;
  std::function<void()> ask;
  bool under_way = false;
  {
    std::lock_guard lock(mutex_);
    under_way = deadline_.has_value();
    if (!under_way) {
      armed_ = false;
      release = std::exchange(release_, nullptr);
      ask = std::exchange(ask_close_, nullptr);
    }
  }
  // The stop may be using the release right now, and it ends the process within its limit.
  if (under_way) wait_for_the_end();
  // `release` and `ask` are destroyed here, outside the lock.
}

HostStop::Begun HostStop::request(std::string_view reason) {
  std::function<void()> ask;
  std::function<void()> release;
  {
    std::lock_guard lock(mutex_);
    if (!armed_ || deadline_) return Begun::refused;
    deadline_ = Clock::now() + limit_;
    ask = ask_close_;
    release = release_;
  }
  common::log::info(common::log::kHost, "Stopping the host", {{"reason", reason}});
  if (!ask) finish();
  // First the keys and buttons held now, then the sessions, whose channels may still carry input
  // until they close; finish() releases once more after them.
  if (release) release();
  ask();
  return Begun::sessions;
}

void HostStop::request_and_finish(std::string_view reason) {
  (void)request(reason);
  if (const auto until = deadline()) std::this_thread::sleep_until(*until);
  finish();
}

bool HostStop::stopping() const {
  std::lock_guard lock(mutex_);
  return deadline_.has_value();
}

std::optional<HostStop::Clock::time_point> HostStop::deadline() const {
  std::lock_guard lock(mutex_);
  return deadline_;
}

void HostStop::finish() {
  std::function<void()> release;
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = !std::exchange(finishing_, true);
    release = release_;
  }
  // The first caller releases the input and ends the process after it.
  if (!first) wait_for_the_end();
  end_host(0, release);
}

void block_stop_signals() {
  const sigset_t set = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

common::Result<StopSignals> StopSignals::start(HostStop& stop) {
  const sigset_t set = stop_signals();
  common::UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!signals) return common::os_error(errno);
  auto thread = WakeableThread::start(
      "host-signals", [signals = signals.get(), &stop](int wake) { serve_signals(signals, wake, stop); });
  if (!thread.ok()) return std::move(thread).error();
  return StopSignals(std::move(signals), std::move(*thread));
}

}  // namespace startup
