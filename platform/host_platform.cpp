#include "platform/host_platform.hpp"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "platform/x11_input.hpp"

namespace tandry_platform {
namespace {

class NullInput final : public InputBackend {
public:
  void key(std::uint16_t, bool, bool) override {}
  void unicode_unit(char16_t) override {}
  void button(MouseButton, bool) override {}
  void wheel(std::int32_t, bool) override {}
  void set_cursor(std::int32_t, std::int32_t) override {}
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor() override { return std::nullopt; }
  void pause(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

void name_thread(const char* name) { ::pthread_setname_np(::pthread_self(), std::string(name).substr(0, 15).c_str()); }

// A window manager activates a window some time after it is asked to. An event that
// brought its target forward waits for that, within a bound, before it is injected: a
// click sent at once lands in the window that was still on top (which the manager then
// activates in its place).
constexpr std::chrono::milliseconds kActivationWait{500};
constexpr std::chrono::milliseconds kActivationPoll{2};

void wait_in_front(DesktopControl& desktop, const TargetView& view) {
  // A tray window is never activated, so nothing is waited for.
  if (view.facts && view.facts->class_name && is_tray_related_class(*view.facts->class_name)) return;
  const auto end = std::chrono::steady_clock::now() + kActivationWait;
  while (!target_in_front(desktop, view) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(kActivationPoll);
}

}  // namespace

PlatformBackends system_backends(
    std::function<void(bool warn, std::string_view message, std::vector<LogField> fields)> log) {
  PlatformBackends b;
  b.input = []() -> std::unique_ptr<InputBackend> {
    auto x = open_x11_input();
    if (x.ok()) return std::move(x).value();
    return nullptr;
  };
  b.desktop = [] { return system_desktop_control(); };
  b.tray = [](Desktop& d) { return session_tray_items(d); };
  b.launcher = [] { return detached_launcher(); };
  b.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  b.log = std::move(log);
  return b;
}

// The input thread's own backends, made there on first use.
struct HostPlatform::InputSide {
  std::unique_ptr<InputBackend> input;
  std::unique_ptr<DesktopControl> desktop;

  void ensure(const PlatformBackends& b) {
    if (!input) input = b.input ? b.input() : nullptr;
    if (!desktop && b.desktop) desktop = b.desktop();
  }
  InputBackend& backend() {
    static thread_local NullInput none;
    return input ? *input : none;
  }
};

HostPlatform::HostPlatform(std::shared_ptr<InputState> state, PlatformBackends backends,
                           boost::asio::thread_pool::executor_type workers)
    : state_(std::move(state)),
      backends_(std::make_shared<PlatformBackends>(std::move(backends))),
      input_side_(std::make_unique<InputSide>()),
      workers_(std::move(workers)) {
  boost::asio::post(input_thread_, [] { name_thread("tandry-input"); });
  boost::asio::post(workers_, [] { name_thread("tandry-desktop"); });
}

HostPlatform::~HostPlatform() {
  input_thread_.join();
  std::lock_guard lock(release_mu_);
  release_thread_.join();
}

common::async::awaitable<common::Result<InjectOutcome>> HostPlatform::handle_input(std::optional<CaptureTarget> target,
                                                                                   InputEvent event) {
  auto work = [this, target = std::move(target), event = std::move(event)]() -> InjectOutcome {
    InputSide& side = *input_side_;
    side.ensure(*backends_);
    DesktopControl* desktop = side.desktop.get();
    if (event.type == InputType::resumeInput) {
      if (target && desktop) activate_target(*desktop, *target);
      return {};
    }
    std::optional<WindowBounds> rect;
    InjectContext context;
    if (target && desktop) {
      // One description of the target serves the whole event; only a focus step that
      // moved a window makes it stale.
      auto view = describe_target(*desktop, *target);
      if (focus_for_input(*desktop, view, event.type)) {
        wait_in_front(*desktop, view);
        view = describe_target(*desktop, *target);
      }
      rect = tandry_platform::target_rect(*desktop, view);
      if (event.type == InputType::keyboardReplace) {
        context.target_in_front = target_in_front(*desktop, view);
        context.foreground_is_terminal = foreground_is_terminal(*desktop, view);
      }
    } else if (desktop && event.type == InputType::keyboardReplace) {
      context.foreground_is_terminal = foreground_is_terminal(*desktop);
    }
    auto outcome = inject_input(side.backend(), *state_, event, rect, context);
    side.backend().sync();
    outcome.rect = rect;
    return outcome;
  };
  co_return co_await common::async::run_blocking(input_thread_.get_executor(), std::move(work));
}

common::async::awaitable<common::Result<void>> HostPlatform::release_all() {
  auto work = [this] {
    input_side_->ensure(*backends_);
    tandry_platform::release_all(input_side_->backend(), *state_);
    input_side_->backend().sync();
  };
  co_return co_await common::async::run_blocking(input_thread_.get_executor(), std::move(work));
}

bool HostPlatform::release_all_blocking(std::chrono::milliseconds limit) {
  std::lock_guard lock(release_mu_);
  // A release still running from an earlier call is waited for, not doubled.
  if (release_thread_.joinable() && !release_thread_.ended()) return release_thread_.wait_ended(limit);
  release_thread_.join();
  auto started = common::async::OwnedThread::start("tandry-release", [state = state_, backends = backends_] {
    std::unique_ptr<InputBackend> input = backends->input ? backends->input() : nullptr;
    if (input) {
      tandry_platform::release_all(*input, *state);
      input->sync();
    }
  });
  if (!started.ok()) return false;
  release_thread_ = std::move(*started);
  return release_thread_.wait_ended(limit);
}

common::async::awaitable<common::Result<CaptureTarget>> HostPlatform::resolve(TargetRequest request) {
  auto work = [backends = backends_, request = std::move(request)]() -> common::Result<CaptureTarget> {
    auto desktop = backends->desktop();
    return resolve_target(*desktop, request);
  };
  co_return co_await common::async::run_blocking(workers_, std::move(work));
}

common::async::awaitable<common::Result<CaptureTarget>> HostPlatform::wake(CaptureTarget target) {
  auto work = [backends = backends_, target = std::move(target)]() mutable -> common::Result<CaptureTarget> {
    auto desktop = backends->desktop();
    auto tray = backends->tray(*desktop);
    auto launcher = backends->launcher();
    WakeEnv env{*desktop, *tray, *launcher, backends->pause, backends->log, static_cast<std::uint32_t>(::getpid())};
    if (!env.log) env.log = [](bool, std::string_view, std::vector<LogField>) {};
    auto woken = wake_target(env, target);
    if (!woken.ok()) return std::move(woken).error();
    return std::move(target);
  };
  co_return co_await common::async::run_blocking(workers_, std::move(work));
}

common::async::awaitable<common::Result<std::vector<CaptureTarget>>> HostPlatform::list_sources() {
  auto work = [backends = backends_] {
    auto desktop = backends->desktop();
    return list_capture_sources(*desktop);
  };
  co_return co_await common::async::run_blocking(workers_, std::move(work));
}

common::async::awaitable<common::Result<bool>> HostPlatform::is_alive(CaptureTarget target) {
  auto work = [backends = backends_, target = std::move(target)] {
    auto desktop = backends->desktop();
    return is_target_alive(*desktop, target);
  };
  co_return co_await common::async::run_blocking(workers_, std::move(work));
}

common::async::awaitable<common::Result<std::optional<WindowBounds>>> HostPlatform::target_rect(CaptureTarget target) {
  auto work = [backends = backends_, target = std::move(target)] {
    auto desktop = backends->desktop();
    return tandry_platform::target_rect(*desktop, target);
  };
  co_return co_await common::async::run_blocking(workers_, std::move(work));
}

PasteInput HostPlatform::paste_input() {
  // Runs `f` on the input thread with its backends and waits for it.
  auto on_input = [this](auto f) {
    std::packaged_task<decltype(f(std::declval<InputSide&>()))()> task([this, f = std::move(f)] {
      input_side_->ensure(*backends_);
      return f(*input_side_);
    });
    auto done = task.get_future();
    boost::asio::post(input_thread_, std::move(task));
    return done.get();
  };
  PasteInput in;
  in.release_all = [this, on_input] {
    on_input([this](InputSide& side) {
      tandry_platform::release_all(side.backend(), *state_);
      side.backend().sync();
      return 0;
    });
  };
  in.foreground_window = [on_input] {
    return on_input([](InputSide& side) -> std::uint64_t {
      return side.desktop ? side.desktop->foreground().value_or(0) : 0;
    });
  };
  in.root_of = [on_input](std::uint64_t window) {
    return on_input([window](InputSide& side) -> std::uint64_t {
      return side.desktop ? side.desktop->root_of(window) : 0;
    });
  };
  in.activate_window = [on_input](std::uint64_t window, bool pinned) {
    on_input([window, pinned](InputSide& side) {
      if (side.desktop) activate_window(*side.desktop, window, pinned);
      return 0;
    });
  };
  in.ctrl_v = [on_input] {
    on_input([](InputSide& side) {
      ctrl_chord(side.backend(), 86);  // V
      side.backend().sync();
      return 0;
    });
  };
  return in;
}

}  // namespace tandry_platform
