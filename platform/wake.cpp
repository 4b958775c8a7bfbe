#include "platform/wake.hpp"

#include <sys/stat.h>

#include "common/core/text.hpp"
#include "common/process/process.hpp"

namespace tandry_platform {
namespace {

using std::chrono::milliseconds;
namespace text = common::text;

bool same_nonempty(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && !a->empty() && a->size() == b->size() && text::ascii_lower(*a) == text::ascii_lower(*b);
}

std::optional<std::string> app_name_of(const CaptureTarget& t) { return t.executable ? t.executable : t.app_name; }

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Up to `looks` looks, each after `pause`; the first live window replaces the target.
bool look(WakeEnv& env, CaptureTarget& target, int looks, milliseconds pause) {
  for (int i = 0; i < looks; ++i) {
    env.pause(pause);
    if (auto found = find_live_window(env.desktop, target)) {
      target = std::move(*found);
      return true;
    }
  }
  return false;
}

void refresh_bounds(WakeEnv& env, CaptureTarget& target) {
  if (auto rect = target_rect(env.desktop, target)) target.bounds = rect;
}

}  // namespace

std::string cannot_wake_text(std::string_view name) {
  return "目标应用窗口「" + std::string(name) + "」处于托盘或隐藏状态且无法唤起，请先在桌面打开该应用窗口";
}

bool is_own_program(std::string_view file_name) {
  const std::string n = normalize(file_name);
  return n == "orvellahost" || n == "orvella-bridge-desktop";
}

bool may_start(const WakeEnv& env, const CaptureTarget& target, const std::optional<std::string>& image_path) {
  if (!target.pid || *target.pid == 0 || *target.pid == env.own_pid) return false;
  const auto name = app_name_of(target);
  if (!name || is_system_executable(name)) return false;
  if (text::ascii_lower(*name).find("tandry") != std::string::npos) return false;
  if (!image_path || image_path->empty()) return false;
  const auto slash = image_path->find_last_of('/');
  const std::string file = slash == std::string::npos ? *image_path : image_path->substr(slash + 1);
  if (is_own_program(file) || is_own_program(*name)) return false;
  if (text::ascii_lower(file).find("tandry") != std::string::npos) return false;
  return is_regular_file(*image_path);
}

std::optional<CaptureTarget> find_live_window(Desktop& desktop, const CaptureTarget& target) {
  for (auto& s : list_app_windows(desktop)) {
    if (!is_target_alive(desktop, s)) continue;
    const bool same_pid = s.pid && target.pid && *s.pid == *target.pid;
    if (same_pid || same_nonempty(s.executable, target.executable) || same_nonempty(s.app_name, target.app_name))
      return std::move(s);
  }
  return std::nullopt;
}

common::Result<void> wake_target(WakeEnv& env, CaptureTarget& target) {
  if (target.is_screen) return common::ok();
  DesktopControl& desktop = env.desktop;
  if (target.pinned) {
    if (!is_target_alive(desktop, target)) return common::fail(std::string(kPinnedGoneText));
    activate_window(desktop, target.hwnd, true);
    refresh_bounds(env, target);
    return common::ok();
  }
  if (is_target_alive(desktop, target)) {
    activate_window(desktop, target.hwnd, false);
    refresh_bounds(env, target);
    return common::ok();
  }
  auto alive = [&] { return is_target_alive(desktop, target); };

  bool woken = env.tray.poke(target, false) && look(env, target, 6, milliseconds(30));
  if (!woken && !alive() && env.tray.poke(target, true)) woken = look(env, target, 8, milliseconds(30));

  if (!woken && !alive()) {
    const auto image = target.pid ? desktop.process_image(*target.pid) : ProcessImage{};
    if (may_start(env, target, image.path)) {
      const std::string& path = *image.path;
      const auto slash = path.find_last_of('/');
      std::optional<std::string> cwd;
      if (slash != std::string::npos) cwd = slash == 0 ? "/" : path.substr(0, slash);
      auto started = env.launcher.start(path, cwd);
      if (!started.ok()) {
        env.log(true, "Failed to spawn tray application executable for wake-up",
                {{"exe_path", path}, {"error", started.error().message()}});
      } else {
        env.log(false, "Triggered single-instance executable launch to wake tray application",
                {{"exe_path", path}, {"target_name", target.name}});
        woken = look(env, target, 20, milliseconds(60));
      }
    }
  }

  if (!woken && !alive()) {
    activate_window(desktop, target.hwnd, target.pinned);
    for (int i = 0; i < 8 && !alive(); ++i)
      if (look(env, target, 1, milliseconds(30))) break;
  }
  if (!alive())
    if (auto found = find_live_window(desktop, target)) target = std::move(*found);
  if (!alive()) return common::fail(cannot_wake_text(target.name));

  activate_window(desktop, target.hwnd, target.pinned);
  env.pause(milliseconds(50));
  refresh_bounds(env, target);
  return common::ok();
}

namespace {

class DetachedLauncher final : public Launcher {
public:
  common::Result<void> start(const std::string& path, const std::optional<std::string>& cwd) override {
    return common::process::launch_detached(path, {}, cwd);
  }
};

}  // namespace

std::unique_ptr<Launcher> detached_launcher() { return std::make_unique<DetachedLauncher>(); }

}  // namespace tandry_platform
