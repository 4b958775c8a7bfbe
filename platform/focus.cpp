#include "platform/focus.hpp"

#include <algorithm>

#include "common/core/text.hpp"

namespace tandry_platform {
namespace {

constexpr std::array<std::string_view, 17> kFocusEvents = {
    "text", "scrollUp", "leftClick", "mouseClick", "rightClick", "scrollDown", "scrollLeft", "doubleClick",
    "scrollRight", "keyboardType", "keyboardPress", "pressButtonLeft", "mouseDoubleClick", "pressButtonRight",
    "keyboardPressKey", "mouseLeftButtonPress", "mouseRightButtonPress"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

}  // namespace

bool is_focus_event(std::string_view type) {
  return std::find(kFocusEvents.begin(), kFocusEvents.end(), type) != kFocusEvents.end();
}

std::optional<WindowBounds> target_rect(DesktopControl& desktop, const CaptureTarget& target) {
  if (target.hwnd == 0 || target.is_screen) {
    auto [w, h] = desktop.primary_screen_size();
    if (w > 0 && h > 0) return WindowBounds{0, 0, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    return target.bounds;
  }
  const auto facts = desktop.window(target.hwnd);
  std::optional<Rect> r;
  if (facts) r = facts->frame_bounds ? facts->frame_bounds : facts->window_rect;
  if (!r) return target.bounds;
  auto extent = [](std::int64_t from, std::int64_t to) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(to - from, 1, UINT32_MAX));
  };
  return WindowBounds{r->left, r->top, extent(r->left, r->right), extent(r->top, r->bottom)};
}

void activate_window(DesktopControl& desktop, std::uint64_t handle, bool pinned) {
  if (handle == 0) return;
  const auto facts = desktop.window(handle);
  if (!facts) return;  // gone: every later call would fail
  if (facts->class_name && is_tray_related_class(*facts->class_name)) return;
  if (!facts->visible) {
    desktop.show(handle);
    desktop.restore(handle);
  } else if (facts->minimised) {
    desktop.restore(handle);
  }
  if (!pinned && desktop.can_maximise(handle) && !desktop.maximised(handle)) desktop.maximise(handle);
  desktop.bring_to_front(handle);
}

void activate_target(DesktopControl& desktop, const CaptureTarget& target) {
  if (!target.is_screen) activate_window(desktop, target.hwnd, target.pinned);
}

bool target_in_front(DesktopControl& desktop, const CaptureTarget& target) {
  if (target.is_screen || target.hwnd == 0) return true;
  const auto fg = desktop.foreground();
  return fg && window_contains(desktop, target.hwnd, *fg);
}

void focus_for_input(DesktopControl& desktop, const CaptureTarget& target, std::string_view event_type) {
  if (!is_focus_event(event_type)) return;
  if (target.is_screen || target.hwnd == 0) return;
  if (target_in_front(desktop, target)) return;
  const auto facts = desktop.window(target.hwnd);
  if (!facts || !facts->disabled) {
    activate_window(desktop, target.hwnd, target.pinned);
    return;
  }
  if (auto owned = find_owned_window(desktop, target.hwnd)) activate_window(desktop, *owned, true);
  else activate_window(desktop, target.hwnd, target.pinned);
}

bool foreground_is_terminal(DesktopControl& desktop) {
  const auto fg = desktop.foreground();
  if (!fg) return false;
  const auto facts = desktop.window(*fg);
  if (facts && facts->class_name) {
    const std::string cls = common::text::ascii_lower(*facts->class_name);
    if (!cls.empty() && contains_any(cls, terminal_class_words)) return true;
  }
  const std::uint32_t pid = facts ? facts->pid : 0;
  if (pid == 0) return false;
  const auto image = desktop.process_image(pid);
  if (!image.path || image.path->empty()) return false;
  return contains_any(common::text::ascii_lower(*image.path), terminal_image_words);
}

}  // namespace tandry_platform
