#include "platform/focus.hpp"

#include <algorithm>

#include "common/core/text.hpp"

namespace tandry_platform {
namespace {

constexpr std::array<InputType, 17> kFocusEvents = {
    InputType::text,          InputType::scrollUp,         InputType::leftClick,           InputType::mouseClick,
    InputType::rightClick,    InputType::scrollDown,       InputType::scrollLeft,          InputType::doubleClick,
    InputType::scrollRight,   InputType::keyboardType,     InputType::keyboardPress,       InputType::pressButtonLeft,
    InputType::mouseDoubleClick, InputType::pressButtonRight, InputType::keyboardPressKey, InputType::mouseLeftButtonPress,
    InputType::mouseRightButtonPress};

bool is_window(const CaptureTarget& target) { return !target.is_screen && target.hwnd != 0; }

// Brings the described window forward: shown, restored, maximised unless pinned, raised.
void activate_described(DesktopControl& desktop, const WindowFacts& facts, std::uint64_t handle, bool pinned) {
  if (facts.class_name && is_tray_related_class(*facts.class_name)) return;
  if (!facts.visible) {
    desktop.show(handle);
    desktop.restore(handle);
  } else if (facts.minimised) {
    desktop.restore(handle);
  }
  if (!pinned && desktop.can_maximise(handle) && !desktop.maximised(handle)) desktop.maximise(handle);
  desktop.bring_to_front(handle);
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

}  // namespace

bool is_focus_event(InputType type) {
  return std::find(kFocusEvents.begin(), kFocusEvents.end(), type) != kFocusEvents.end();
}

TargetView describe_target(DesktopControl& desktop, const CaptureTarget& target) {
  if (!is_window(target)) return {&target, std::nullopt};
  return {&target, desktop.window(target.hwnd)};
}

std::optional<WindowBounds> target_rect(DesktopControl& desktop, const TargetView& view) {
  const CaptureTarget& target = *view.target;
  if (!is_window(target)) {
    auto [w, h] = desktop.primary_screen_size();
    if (w > 0 && h > 0) return WindowBounds{0, 0, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    return target.bounds;
  }
  std::optional<Rect> r;
  if (view.facts) r = view.facts->frame_bounds ? view.facts->frame_bounds : view.facts->window_rect;
  if (!r) return target.bounds;
  auto extent = [](std::int64_t from, std::int64_t to) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(to - from, 1, UINT32_MAX));
  };
  return WindowBounds{r->left, r->top, extent(r->left, r->right), extent(r->top, r->bottom)};
}

std::optional<WindowBounds> target_rect(DesktopControl& desktop, const CaptureTarget& target) {
  return target_rect(desktop, describe_target(desktop, target));
}

void activate_window(DesktopControl& desktop, std::uint64_t handle, bool pinned) {
  if (handle == 0) return;
  const auto facts = desktop.window(handle);
  if (!facts) return;  // gone: every later call would fail
  activate_described(desktop, *facts, handle, pinned);
}

void activate_target(DesktopControl& desktop, const CaptureTarget& target) {
  if (!target.is_screen) activate_window(desktop, target.hwnd, target.pinned);
}

bool target_in_front(DesktopControl& desktop, const TargetView& view) {
  if (!is_window(*view.target)) return true;
  if (!view.facts) return false;
  const auto fg = desktop.foreground();
  return fg && window_contains(desktop, *view.facts, *fg);
}

bool target_in_front(DesktopControl& desktop, const CaptureTarget& target) {
  return target_in_front(desktop, describe_target(desktop, target));
}

bool focus_for_input(DesktopControl& desktop, const TargetView& view, InputType event_type) {
  const CaptureTarget& target = *view.target;
  if (!is_focus_event(event_type)) return false;
  if (!is_window(target)) return false;
  if (target_in_front(desktop, view)) return false;
  if (!view.facts) {
    // Gone: activating it does nothing.
    return false;
  }
  if (!view.facts->disabled) {
    activate_described(desktop, *view.facts, target.hwnd, target.pinned);
    return true;
  }
  if (auto owned = find_owned_window(desktop, *view.facts)) activate_window(desktop, *owned, true);
  else activate_described(desktop, *view.facts, target.hwnd, target.pinned);
  return true;
}

bool focus_for_input(DesktopControl& desktop, const CaptureTarget& target, InputType event_type) {
  return focus_for_input(desktop, describe_target(desktop, target), event_type);
}

namespace {

bool is_terminal(DesktopControl& desktop, const TargetView* view) {
  const auto fg = desktop.foreground();
  if (!fg) return false;
  const bool target_in_front = view && is_window(*view->target) && view->target->hwnd == *fg;
  const auto facts = target_in_front ? view->facts : desktop.window(*fg);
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

}  // namespace

bool foreground_is_terminal(DesktopControl& desktop) { return is_terminal(desktop, nullptr); }
bool foreground_is_terminal(DesktopControl& desktop, const TargetView& view) { return is_terminal(desktop, &view); }

}  // namespace tandry_platform
