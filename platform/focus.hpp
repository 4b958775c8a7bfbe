// The window side of remote input: the target rectangle, bringing the target
// forward before input that needs it, activating a window, and whether the
// window in front is a terminal.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/capture_sources.hpp"
#include "platform/input.hpp"

namespace tandry_platform {

// A desktop that can also be acted on.
class DesktopControl : public Desktop {
public:
  // The window that has the input (the active window); none when no window has it.
  virtual std::optional<std::uint64_t> foreground() = 0;
  virtual bool maximised(std::uint64_t handle) = 0;
  virtual bool can_maximise(std::uint64_t handle) = 0;
  // Maps a hidden window.
  virtual void show(std::uint64_t handle) = 0;
  // De-iconifies a minimised window.
  virtual void restore(std::uint64_t handle) = 0;
  virtual void maximise(std::uint64_t handle) = 0;
  // Raises the window and gives it the input.
  virtual void bring_to_front(std::uint64_t handle) = 0;
};

// The desktop of this session (DISPLAY). Without a display every question has
// the empty answer and every action does nothing.
std::unique_ptr<DesktopControl> system_desktop_control();

inline constexpr std::array<std::string_view, 9> terminal_class_words = {
    "term", "console", "cascadia", "mintty", "alacritty", "wezterm", "kitty", "cmd", "powershell"};
inline constexpr std::array<std::string_view, 9> terminal_image_words = {
    "windowsterminal", "conhost", "openconsole", "cmd.exe", "powershell", "pwsh.exe", "alacritty", "wezterm", "kitty"};

// Whether the focus step brings the target forward before this event type.
bool is_focus_event(InputType type);

// The target as one input event sees it: its window described once
// (Desktop::window) and handed to every step of the event that asks about it.
struct TargetView {
  const CaptureTarget* target = nullptr;  // never null
  std::optional<WindowFacts> facts;  // none for the screen, a window without a handle or one that is gone
};
TargetView describe_target(DesktopControl& desktop, const CaptureTarget& target);

std::optional<WindowBounds> target_rect(DesktopControl& desktop, const TargetView& view);
std::optional<WindowBounds> target_rect(DesktopControl& desktop, const CaptureTarget& target);
void activate_window(DesktopControl& desktop, std::uint64_t handle, bool pinned);
void activate_target(DesktopControl& desktop, const CaptureTarget& target);
// Brings the target forward when the event type asks for it and it is not in
// front; true when it acted on a window (the target may have moved since `view`).
bool focus_for_input(DesktopControl& desktop, const TargetView& view, InputType event_type);
bool focus_for_input(DesktopControl& desktop, const CaptureTarget& target, InputType event_type);
bool foreground_is_terminal(DesktopControl& desktop);
// The same, taking the window in front from `view` when it is the target.
bool foreground_is_terminal(DesktopControl& desktop, const TargetView& view);
// Whether the window in front is the target or lies in or is owned by it
// (always true for the screen).
bool target_in_front(DesktopControl& desktop, const TargetView& view);
bool target_in_front(DesktopControl& desktop, const CaptureTarget& target);

}  // namespace tandry_platform
