// Binding a streamed window to an application task: the owner checks (alive,
// top-level, same process, same login session, same user, right executable),
// the window property that marks the binding, the re-check before every change,
// and the session's registry of streams.
//
// On X11 a window handle is the client window's XID; its process is the one
// _NET_WM_PID names, read through /proc/<pid> (sessionid, status, exe, stat).
// The mark is the CARDINAL property "Orvella.Resize.<uuid>" holding 1.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/sources/host_program.hpp"
#include "bridge/formats/session.hpp"
#include "bridge/formats/stream_apps.hpp"
#include "common/core/error.hpp"
#include "common/x11/x11.hpp"

namespace bridge::session::windows {

using common::json::Uuid;
using common::json::Value;

namespace text {
inline constexpr std::string_view target_invalid = "目标窗口标识无效。";
inline constexpr std::string_view window_gone = "目标窗口已关闭或归属已变化。";
inline constexpr std::string_view other_session = "目标窗口不属于当前桌面会话。";
inline constexpr std::string_view process_unverified = "无法核验目标窗口进程。";
inline constexpr std::string_view other_user = "目标窗口不属于当前用户。";
inline constexpr std::string_view user_unverified = "无法核验窗口用户。";
inline constexpr std::string_view other_application = "采集窗口不属于所选应用。";
inline constexpr std::string_view binding_stale = "目标窗口已失效，请重新打开应用。";
inline constexpr std::string_view window_unchangeable = "无法调整应用窗口，请检查窗口状态和权限。";
inline constexpr std::string_view stream_taken = "画面标识已被其他应用使用。";
}  // namespace text

// The desktop the bindings act on: one X connection (its calls serialised by
// a lock) and the /proc tree. Shared by the markers that live on it.
class WindowSystem {
public:
  // Opens `display_name` (DISPLAY when empty) over the /proc tree at `proc_root`.
  static common::Result<std::shared_ptr<WindowSystem>> open(const std::string& display_name = {},
                                                            std::filesystem::path proc_root = "/proc");
  // The process-wide one on DISPLAY and /proc, opened on first use (and again
  // after a failed open).
  static common::Result<std::shared_ptr<WindowSystem>> shared();

  explicit WindowSystem(common::x11::Display display, std::filesystem::path proc_root);

  // Runs `f` with the display under the lock.
  template <class F>
  auto with_display(F&& f) {
    std::lock_guard lock(mutex_);
    return f(display_);
  }
  const std::filesystem::path& proc_root() const noexcept { return proc_root_; }

private:
  std::mutex mutex_;
  common::x11::Display display_;
  std::filesystem::path proc_root_;
};

// The proof that a window was verified and marked. Dropping it removes the
// property when it still holds 1.
class WindowMarker {
public:
  WindowMarker(std::shared_ptr<WindowSystem> system, std::string property, std::string hint,
               std::vector<std::string> identity_names, std::uint64_t window, std::uint64_t creation_time,
               std::uint32_t process_id);
  WindowMarker(WindowMarker&&) noexcept;
  WindowMarker(const WindowMarker&) = delete;
  WindowMarker& operator=(const WindowMarker&) = delete;
  ~WindowMarker();

  // "Orvella.Resize.<uuid>"
  const std::string& property() const noexcept { return property_; }
  // The "app_name" of the chosen window entry.
  const std::string& hint() const noexcept { return hint_; }
  // A Store application's "path" and "windowIds"; empty for other kinds.
  const std::vector<std::string>& identity_names() const noexcept { return identity_names_; }
  std::uint64_t window() const noexcept { return window_; }
  // The owning process's start time (clock ticks after boot).
  std::uint64_t creation_time() const noexcept { return creation_time_; }
  std::uint32_t process_id() const noexcept { return process_id_; }
  WindowSystem& system() const noexcept { return *system_; }

private:
  void release();

  std::shared_ptr<WindowSystem> system_;
  std::string property_;
  std::string hint_;
  std::vector<std::string> identity_names_;
  std::uint64_t window_ = 0;
  std::uint64_t creation_time_ = 0;
  std::uint32_t process_id_ = 0;
};

// The window binding an application task holds.
struct WindowTarget {
  std::string application_id;
  std::string target;  // "window:<handle>:0"
  WindowMarker marker;
  Uuid stream;         // named by resize requests
  std::uint64_t last_sequence = 0;
};

// "window:<decimal handle>:0" (one leading "+" allowed, no 0, at most 64 bits).
common::Result<std::uint64_t> parse_window_target(std::string_view target);

// Verifies the chosen window entry for `application` and marks the window.
common::Result<WindowMarker> bind_window_target(std::shared_ptr<WindowSystem> system, const host_program::Window& entry,
                                                const stream_apps::Application& application);
// The same on the shared window system.
common::Result<WindowMarker> bind_window_target(const host_program::Window& entry,
                                                const stream_apps::Application& application);

// Re-verifies a binding before a change.
common::Result<void> check_window_target(const WindowMarker& marker);

// Which application owns which stream: at most one stream per application.
using StreamRegistry = std::map<std::string, Uuid>;

common::Result<void> register_stream(StreamRegistry& registry, const std::string& application_id, const Uuid& stream);
// Removes and returns the application of `stream`; none when no entry has it.
std::optional<std::string> stream_application(StreamRegistry& registry, const Uuid& stream);

}  // namespace bridge::session::windows

namespace bridge::window_resize {

// The owner checks of one window: returns the process's start time.
common::Result<std::uint64_t> check_window_owner(session::windows::WindowSystem& system, std::uint64_t window,
                                                 std::uint32_t expected_process_id,
                                                 std::optional<std::string_view> executable_name);

// The user of a process (its real uid from /proc/<pid>/status).
common::Result<uid_t> process_user_sid(const std::filesystem::path& proc_root, std::uint32_t process_id);

}  // namespace bridge::window_resize
