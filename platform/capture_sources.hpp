// What can be streamed: the primary screen and the application windows of the
// desktop, hidden and tray-only applications included, listed afresh on every
// call in a fixed order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tandry_platform {

struct WindowBounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const WindowBounds&, const WindowBounds&) = default;
};

// One streamable source: the screen or one window.
struct CaptureTarget {
  std::string id;  // "screen:0:0" or "window:<handle>:0"
  std::string name;
  std::optional<std::string> app_name;
  std::optional<std::string> thumbnail;
  std::string app_icon;
  std::optional<std::string> resume_token;  // names this source again later (window_token.hpp)
  std::optional<WindowBounds> bounds;
  std::optional<std::string> bounds_source;  // "screen" or "window"
  std::optional<std::string> executable;
  std::optional<std::uint32_t> pid;
  std::uint64_t hwnd = 0;
  bool pinned = false;
  bool is_screen = false;

  friend bool operator==(const CaptureTarget&, const CaptureTarget&) = default;
};

struct ProcessImage {
  std::optional<std::string> path;
  std::optional<std::string> name;
};

// A rectangle by its edges, as window managers report them.
struct Rect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// What a desktop tells about one top-level window, in the terms the
// classification works with.
struct WindowFacts {
  std::uint64_t handle = 0;
  bool visible = false;    // shown or minimised (not withdrawn)
  bool cloaked = false;    // shown on another workspace
  bool minimised = false;
  std::optional<std::string> class_name;  // none when it cannot be read
  // Styles.
  bool child = false;
  bool disabled = false;
  bool popup = false;
  bool overlapped = false;  // a normal framed application window
  bool tool_window = false;
  bool app_window = false;  // asks explicitly for a task-bar entry
  bool no_activate = false;
  bool has_owner = false;
  std::uint64_t owner = 0;  // the owner's handle when known
  bool has_child = false;
  std::string title;
  std::optional<Rect> frame_bounds;     // the visible frame
  std::optional<Rect> window_rect;
  std::optional<Rect> normal_position;  // where the window is when restored
  std::uint32_t pid = 0;
};

// A window that never shows, living only to receive messages (tray icons).
struct MessageWindow {
  std::uint64_t handle = 0;
  std::optional<std::string> class_name;
  std::uint32_t pid = 0;
};

// The window system behind the listing.
class Desktop {
public:
  virtual ~Desktop() = default;
  virtual std::pair<std::int32_t, std::int32_t> primary_screen_size() = 0;
  // From the top of the stacking order down.
  virtual std::vector<WindowFacts> top_level_windows() = 0;
  virtual std::vector<MessageWindow> message_windows() = 0;
  virtual ProcessImage process_image(std::uint32_t pid) = 0;
  // One window as the listing sees it; none when it no longer exists.
  virtual std::optional<WindowFacts> window(std::uint64_t handle) = 0;
  // The top-level window holding `handle` (itself for a top-level one); 0 when gone.
  virtual std::uint64_t root_of(std::uint64_t handle) = 0;
};

// The desktop of this session: the X display named by DISPLAY. Without one it
// reports a 0 x 0 screen and no windows.
std::unique_ptr<Desktop> system_desktop();

// Classification tables (comparisons on trimmed, ASCII-lowered text).
bool is_tray_icon_class(std::string_view class_name);
bool is_tray_related_class(std::string_view class_name);
bool is_hidden_excluded_class(std::string_view class_name);
bool is_system_executable(const std::optional<std::string>& file_name);
bool is_excluded_title(std::string_view title, bool visible);
std::string strip_executable_suffix(std::string_view file_name);
std::string normalize(std::string_view text);

// The image of a process of this machine (/proc); both absent for id 0 or a
// process that cannot be read.
ProcessImage process_image(std::uint32_t pid);

std::vector<CaptureTarget> list_screens(Desktop& desktop);
std::vector<CaptureTarget> list_app_windows(Desktop& desktop);
// The screen first, then the windows.
std::vector<CaptureTarget> list_capture_sources(Desktop& desktop);
std::vector<CaptureTarget> list_capture_sources();

// Whether a session's target can still be streamed: the screen always; a
// window while it exists, is shown and is not of a tray-related class.
bool is_target_alive(Desktop& desktop, const CaptureTarget& target);
// Whether `window` is the target, lies inside it, or is owned (directly or
// through its owners) by it.
bool window_contains(Desktop& desktop, std::uint64_t target, std::uint64_t window);
// The same for a target already described (so known to exist).
bool window_contains(Desktop& desktop, const WindowFacts& target, std::uint64_t window);
// The first shown, activatable top-level window that the target contains or
// owns, other than the target itself.
std::optional<std::uint64_t> find_owned_window(Desktop& desktop, std::uint64_t target);
std::optional<std::uint64_t> find_owned_window(Desktop& desktop, const WindowFacts& target);

}  // namespace tandry_platform
