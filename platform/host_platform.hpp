// The host's one interface to the desktop: everything a session does to it
// (input, focus, the target's rectangle, resolving and waking targets, the
// source list) goes through a HostPlatform.
//
// Threads: every input packet runs on one dedicated input thread, in the order
// of the calls (its pauses take up to about 1.6 s and must never stall an I/O
// thread); resolving, waking and listing run on the host's worker pool, which
// the host's top level owns and hands in. The awaitables complete on the
// awaiting coroutine's executor.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "common/async/blocking.hpp"
#include "common/async/thread.hpp"
#include "common/core/error.hpp"
#include "platform/capture_sources.hpp"
#include "platform/focus.hpp"
#include "platform/input.hpp"
#include "platform/resolve.hpp"
#include "platform/session_services.hpp"
#include "platform/wake.hpp"

namespace tandry_platform {

// Where the platform's desktop facilities come from; tests hand in fakes.
struct PlatformBackends {
  // Each is called on the thread that then uses what it made.
  std::function<std::unique_ptr<InputBackend>()> input;
  std::function<std::unique_ptr<DesktopControl>()> desktop;
  std::function<std::unique_ptr<TrayItems>(Desktop&)> tray;
  std::function<std::unique_ptr<Launcher>()> launcher;
  std::function<void(std::chrono::milliseconds)> pause;
  // INFO (warn false) and WARN (warn true) events of the log target tandry_platform.
  std::function<void(bool warn, std::string_view message, std::vector<LogField> fields)> log;
};

// XTest, EWMH, the session bus and common/process; `log` as given.
PlatformBackends system_backends(
    std::function<void(bool warn, std::string_view message, std::vector<LogField> fields)> log);

class HostPlatform {
public:
  // `state` is the process's one held-input record; `workers` runs the blocking
  // desktop work and must outlive this platform's calls.
  HostPlatform(std::shared_ptr<InputState> state, PlatformBackends backends,
               boost::asio::thread_pool::executor_type workers);
  // Waits for the input work already queued, then joins the input thread (and a
  // release still running).
  ~HostPlatform();
  HostPlatform(const HostPlatform&) = delete;
  HostPlatform& operator=(const HostPlatform&) = delete;

  InputState& input_state() { return *state_; }

  // One input packet. "resumeInput" activates the target and injects nothing;
  // every other event brings the target forward when its type asks for it,
  // measures the target (no target: the default rectangle) and is injected.
  // The target is described once for all of it (again only after the focus
  // step moved a window); the outcome carries the rectangle it measured.
  common::async::awaitable<common::Result<InjectOutcome>> handle_input(std::optional<CaptureTarget> target,
                                                                       InputEvent event);
  // Releases every held key and button (a session replaced or ended, a
  // controller that stopped watching, a target that is gone).
  common::async::awaitable<common::Result<void>> release_all();
  // The same from any thread, for a process about to exit: on a connection of
  // its own, waiting at most `limit` (true when it finished in time).
  bool release_all_blocking(std::chrono::milliseconds limit);

  // The host's worker pool, for the blocking desktop work of the layers above.
  boost::asio::thread_pool::executor_type workers() const { return workers_; }

  common::async::awaitable<common::Result<CaptureTarget>> resolve(TargetRequest request);
  // The woken target (possibly another window of the same application).
  common::async::awaitable<common::Result<CaptureTarget>> wake(CaptureTarget target);
  common::async::awaitable<common::Result<std::vector<CaptureTarget>>> list_sources();
  common::async::awaitable<common::Result<bool>> is_alive(CaptureTarget target);
  common::async::awaitable<common::Result<std::optional<WindowBounds>>> target_rect(CaptureTarget target);

  // The input side of an image paste: every call runs on the input thread, in order with the
  // input queued before it, and blocks its caller until done (call it from a pool thread,
  // never from the input thread). Valid while this platform lives.
  PasteInput paste_input();

private:
  struct InputSide;
  std::shared_ptr<InputState> state_;
  std::shared_ptr<PlatformBackends> backends_;
  std::unique_ptr<InputSide> input_side_;  // used on the input thread only
  boost::asio::thread_pool::executor_type workers_;
  boost::asio::thread_pool input_thread_{1};
  // The last blocking release, on a thread and connection of its own.
  std::mutex release_mu_;
  common::async::OwnedThread release_thread_;
};

}  // namespace tandry_platform
