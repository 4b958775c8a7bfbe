#include "bridge/workspace/session_windows/focus.hpp"

#include <algorithm>
#include <optional>
#include <thread>

#include "common/x11/window_control.hpp"

namespace bridge::session::windows {

namespace {

namespace x = common::x11;

bool is_main_window(const x::TopLevelWindow& w, std::uint32_t pid) {
  if (w.pid != pid || w.pid == 0 || w.override_redirect || w.transient_for || !w.accepts_focus) return false;
  // Shown, or minimised (an iconic window is unmapped but still the user's).
  if (!w.viewable && w.wm_state != x::WmState::Iconic) return false;
  // The first type the window names is the one the window manager honours.
  if (w.types.empty()) return true;
  return w.types.front() == x::WindowType::Normal || w.types.front() == x::WindowType::Dialog;
}

}  // namespace

bool focus_process_window(WindowSystem& system, std::uint32_t pid, std::chrono::milliseconds settle) {
  const auto chosen = system.with_display([&](x::Display& display) -> std::optional<x::WindowId> {
    std::optional<x::WindowId> found;
    for (const auto& w : display.top_level_windows()) {
      if (!is_main_window(w, pid)) continue;
      if (found) return std::nullopt;  // more than one: not ours to pick
      found = w.id;
    }
    if (!found) return std::nullopt;
    // The window may have changed hands since the walk.
    const auto again = display.describe(*found);
    if (!again || again->pid != pid) return std::nullopt;
    // Activation through the window manager also de-iconifies.
    if (again->wm_state == x::WmState::Iconic || x::active_window(display) != *found) {
      x::activate(display, *found);
      x::sync(display);
    }
    return found;
  });
  if (!chosen) return false;
  const auto until = std::chrono::steady_clock::now() + settle;
  for (;;) {
    const bool active = system.with_display([&](x::Display& display) { return x::active_window(display) == *chosen; });
    if (active) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool focus_process_window(std::uint32_t pid) {
  auto system = WindowSystem::shared();
  if (!system.ok()) return false;
  return focus_process_window(**system, pid);
}

}  // namespace bridge::session::windows
