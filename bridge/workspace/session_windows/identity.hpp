// Tying a discovered application to what the desktop shows: the packaged-
// application identity of a window, whether such an identity names a Store
// application record, the pinned browser-like applications, and one entry of
// the list the viewer gets.
//
// Linux has no application user-model id. A process's packaged identity is the
// FLATPAK_ID of its environment (the sandbox sets it for every packaged
// process); the frame-host branch (a host process whose child windows belong to
// the packaged processes) is kept for desktops that have one. What these
// functions read of the desktop goes through `WindowFacts`, so that a table can
// stand in for the X display and /proc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "bridge/formats/stream_apps.hpp"
#include "common/x11/x11.hpp"

namespace bridge::stream_apps {

using WindowHandle = std::uint64_t;

// Most UTF-16 units of one identity read from the system.
inline constexpr std::size_t max_app_id_units = 512;
// Most child windows examined per frame-host window.
inline constexpr std::size_t max_frame_children = 256;
// The environment variable that holds a packaged process's identity.
inline constexpr std::string_view app_id_variable = "FLATPAK_ID";

// What identity resolution reads of the desktop.
class WindowFacts {
public:
  virtual ~WindowFacts() = default;
  // Whether the window exists.
  virtual bool is_window(WindowHandle window) = 0;
  // The process that owns the window; 0 when it cannot be told.
  virtual std::uint32_t window_process(WindowHandle window) = 0;
  // Calls `visit` for each child window (all descendants) until it returns false.
  virtual void enum_child_windows(WindowHandle window, const std::function<bool(WindowHandle)>& visit) = 0;
  // The packaged identity of a running process, as the system reports it.
  virtual std::optional<std::string> process_app_user_model_id(std::uint32_t process_id) = 0;
};

// The facts of an open display and the /proc tree at `proc_root`; both must
// outlive the returned object.
std::unique_ptr<WindowFacts> display_window_facts(common::x11::Display& display,
                                                  const std::filesystem::path& proc_root);
// The same on a display of its own (DISPLAY); one that cannot be opened knows no windows.
std::unique_ptr<WindowFacts> x11_window_facts(std::filesystem::path proc_root = "/proc");

// The state `enum_child_app_ids` keeps over one enumeration.
struct ChildAppIds {
  WindowFacts* facts = nullptr;
  std::size_t count = 0;
  std::set<std::uint32_t> seen_processes;
  std::set<std::string> identities;  // ASCII lower-cased
};

// The identity of the application a top-level window of `process_id` shows;
// none when the window is not that process's, or no single identity is found.
std::optional<std::string> resolve_window_app(WindowFacts& facts, WindowHandle window, std::uint32_t process_id,
                                              std::string_view process_name);

// The identity of a running process: FLATPAK_ID of /proc/<pid>/environ; none
// for pid 0, an unreadable environment, an empty value, more than 512 UTF-16
// units or text that is not UTF-8.
std::optional<std::string> process_app_user_model_id(std::uint32_t process_id,
                                                     const std::filesystem::path& proc_root = "/proc");

// The callback of the child enumeration: counts the child, and records the
// identity of each child's process once. False stops the enumeration.
bool enum_child_app_ids(WindowHandle child, ChildAppIds& state);

struct StreamApp {
  // True when `identity` names this Store application: its "path" or one of
  // its "windowIds", ASCII letters compared without case.
  static bool matches_executable(const Application& application, std::string_view identity);
};

// One of "microsoft edge", "google chrome", "chrome", "msedge", "claude" by
// its lower-cased "match" without trailing ".exe".
bool is_browser_like(const Application& application);

// {"dom":false,"id","pinned","title"}: one entry of the viewer's list.
Value stream_app_json(const Application& application);

// The lower-cased (ASCII) name without every trailing ".exe".
std::string strip_exe_suffixes(std::string_view name);

}  // namespace bridge::stream_apps
