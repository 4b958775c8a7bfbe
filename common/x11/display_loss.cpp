#include "common/x11/display_loss.hpp"

#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace common::x11 {
namespace {

struct Connection {
  ::Display* dpy;
  bool lost;
};

struct LossState {
  std::mutex mutex;
  DisplayLossHandler handler;
  std::vector<Connection> connections;  // the ones that survive a loss
  bool reported = false;
};

// Never destroyed: a connection may meet its loss while the process exits.
LossState& loss_state() {
  static LossState* state = new LossState;
  return *state;
}

std::atomic<bool> g_lost{false};

void write_line(const std::string& line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

[[noreturn]] void end_process() {
  std::fflush(nullptr);
  ::_exit(1);
}

// What went wrong, for the line. A server that went away shows up as the end of
// the stream (EAGAIN from the reader, EPIPE from a writer).
std::string describe_loss(::Display* dpy, int error) {
  const char* name = dpy != nullptr ? DisplayString(dpy) : nullptr;
  std::string what = "the connection to display " + std::string(name != nullptr && *name ? name : "(unknown)");
  if (error == 0 || error == EAGAIN || error == EWOULDBLOCK || error == EPIPE) return what + " was closed";
  return what + " failed: " + std::strerror(error);
}

// Xlib calls this first on a lost connection; when it returns, Xlib calls the
// connection's exit handler, which for ours returns too, so the call fails.
int on_io_error(::Display* dpy) {
  const int error = errno;
  g_lost.store(true);
  LossState& state = loss_state();
  bool first = false, survives = false;
  DisplayLossHandler handler;
  {
    std::lock_guard lock(state.mutex);
    for (Connection& c : state.connections) {
      if (c.dpy != dpy) continue;
      c.lost = true;
      survives = true;
    }
    first = !state.reported;
    state.reported = true;
    if (first) handler = state.handler;
  }
  if (first) {
    const std::string what = describe_loss(dpy, error);
    write_line("X display lost: " + what + "\n");
    if (!handler) end_process();
    handler(what);
  }
  // A connection of someone else's would go on to Xlib's exit(1), under live threads.
  if (!survives) end_process();
  return 0;
}

// Xlib took the connection's user lock (XLockDisplay's) for the thread that met the
// loss, so that nothing else runs while the process exits; since it does not exit,
// the lock is given back here, or the next call from any other thread (a close from
// the owner's thread, say) would wait for it for ever.
void on_io_exit(::Display* dpy, void*) { XUnlockDisplay(dpy); }

void install() { XSetIOErrorHandler(on_io_error); }

}  // namespace

void on_display_loss(DisplayLossHandler handler) {
  {
    std::lock_guard lock(loss_state().mutex);
    loss_state().handler = std::move(handler);
  }
  install();
}

void survive_display_loss(void* xlib_display) {
  auto* dpy = static_cast<::Display*>(xlib_display);
  if (dpy == nullptr) return;
  install();
  XSetIOErrorExitHandler(dpy, on_io_exit, nullptr);
  std::lock_guard lock(loss_state().mutex);
  loss_state().connections.push_back({dpy, false});
}

void forget_display(void* xlib_display) {
  // The oldest entry first: a connection opened since at the same address comes after it.
  std::lock_guard lock(loss_state().mutex);
  auto& connections = loss_state().connections;
  auto it = std::find_if(connections.begin(), connections.end(),
                         [xlib_display](const Connection& c) { return c.dpy == xlib_display; });
  if (it != connections.end()) connections.erase(it);
}

bool display_lost() noexcept { return g_lost.load(); }

bool connection_lost(void* xlib_display) {
  std::lock_guard lock(loss_state().mutex);
  return std::any_of(loss_state().connections.begin(), loss_state().connections.end(),
                     [xlib_display](const Connection& c) { return c.dpy == xlib_display && c.lost; });
}

}  // namespace common::x11
