// The Linux desktop layer over Xlib and the EWMH conventions: a display
// connection and the top-level windows of its screen with what a window list
// needs to know of each (titles, classes, processes, geometry, frames, states).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/core/error.hpp"

namespace common::x11 {

using WindowId = std::uint64_t;

// A rectangle in root-window pixels, edges exclusive on the right and bottom.
struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// _NET_WM_WINDOW_TYPE values that a window list tells apart.
enum class WindowType {
  Normal, Dialog, Utility, Toolbar, Menu, Splash, Dock, Desktop,
  DropdownMenu, PopupMenu, Tooltip, Notification, Combo, Dnd, Other
};

// ICCCM WM_STATE.
enum class WmState { Absent, Withdrawn, Normal, Iconic };

struct TopLevelWindow {
  WindowId id = 0;               // the client window (not the manager's frame)
  bool viewable = false;         // mapped, and every ancestor mapped
  bool override_redirect = false;
  WmState wm_state = WmState::Absent;
  std::optional<std::string> instance_name;  // WM_CLASS, first string
  std::optional<std::string> class_name;     // WM_CLASS, second string
  std::string title;             // _NET_WM_NAME, else WM_NAME (lossy UTF-8)
  std::vector<WindowType> types; // _NET_WM_WINDOW_TYPE in preference order; empty when unset
  bool state_hidden = false;     // _NET_WM_STATE_HIDDEN
  bool state_skip_taskbar = false;
  std::optional<std::uint32_t> desktop;        // _NET_WM_DESKTOP
  std::optional<WindowId> transient_for;       // WM_TRANSIENT_FOR
  bool has_children = false;
  bool accepts_focus = true;     // WM_HINTS input, or WM_TAKE_FOCUS
  Rect geometry;                 // the client area in root coordinates
  std::optional<Rect> frame;     // geometry grown by _NET_FRAME_EXTENTS, when set
  std::uint32_t pid = 0;         // _NET_WM_PID, else the X resource extension; 0 unknown
};

class Display {
public:
  // Opens the display named by `name` (DISPLAY when empty). X protocol errors
  // on this connection (a window gone during a walk) are absorbed, never fatal.
  static Result<Display> open(const std::string& name = {});

  Display(Display&&) noexcept;
  Display& operator=(Display&&) noexcept;
  ~Display();

  // The Xlib handle, for callers that speak Xlib themselves.
  void* native() const noexcept;
  WindowId root() const noexcept;

  // Width and height of the default screen.
  std::pair<std::uint32_t, std::uint32_t> screen_size() const;
  // _NET_CURRENT_DESKTOP of the root, when the window manager sets it.
  std::optional<std::uint32_t> current_desktop() const;

  // Every top-level window from the top of the stacking order down. A child of
  // the root that a window manager frame holds is reported as its client; one
  // without a client (override-redirect, withdrawn) as itself.
  std::vector<TopLevelWindow> top_level_windows() const;

  // The child windows of `id`, from the bottom of its stacking order up; empty
  // when it has none or no longer exists.
  std::vector<WindowId> children(WindowId id) const;

  // One window read the same way; none when it no longer exists.
  std::optional<TopLevelWindow> describe(WindowId id) const;

  // The top-level window that holds `id` (itself when it is one): the managed
  // client above it, else the child of the root it lies in. None when gone.
  std::optional<WindowId> top_level_of(WindowId id) const;

  struct Impl;

private:
  explicit Display(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace common::x11
