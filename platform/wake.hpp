// Waking a resolved target: bringing a real, visible window of its application
// to the screen (poking its tray item, starting its executable once more,
// restoring its window) and switching the target to that window.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/error.hpp"
#include "platform/capture_sources.hpp"
#include "platform/focus.hpp"

namespace tandry_platform {

inline constexpr std::string_view kPinnedGoneText = "固定窗口已关闭或隐藏，请重新打开应用";
// The target's name goes between the corner brackets.
std::string cannot_wake_text(std::string_view name);

// The tray items of the desktop's applications.
class TrayItems {
public:
  virtual ~TrayItems() = default;
  // Activates every tray item that belongs to the target's application (its
  // process, or a process whose image file name is the application name);
  // `secondary` for the second kind of activation. Whether any was found.
  virtual bool poke(const CaptureTarget& target, bool secondary) = 0;
};

// Starts an application's executable on its own.
class Launcher {
public:
  virtual ~Launcher() = default;
  // Starts `path` with no arguments in `cwd`, detached with null stdio.
  virtual common::Result<void> start(const std::string& path, const std::optional<std::string>& cwd) = 0;
};

struct LogField {
  std::string name, value;
  friend bool operator==(const LogField&, const LogField&) = default;
};

// What waking needs of its surroundings.
struct WakeEnv {
  DesktopControl& desktop;
  TrayItems& tray;
  Launcher& launcher;
  std::function<void(std::chrono::milliseconds)> pause;
  // INFO (warn false) and WARN (warn true) events of the platform log target.
  std::function<void(bool warn, std::string_view message, std::vector<LogField> fields)> log;
  std::uint32_t own_pid = 0;
};

// The file names of this system's own programs, which waking never starts.
bool is_own_program(std::string_view file_name);
// Whether waking may start the executable of `target` at `image_path`.
bool may_start(const WakeEnv& env, const CaptureTarget& target, const std::optional<std::string>& image_path);

std::optional<CaptureTarget> find_live_window(Desktop& desktop, const CaptureTarget& target);
common::Result<void> wake_target(WakeEnv& env, CaptureTarget& target);

// The tray items on the session bus (StatusNotifierItem), matched to their
// processes through the bus daemon. Without a session bus nothing is found.
std::unique_ptr<TrayItems> session_tray_items(Desktop& desktop);
// Starts executables with common/process: a new session, null stdio, never
// killed, always reaped.
std::unique_ptr<Launcher> detached_launcher();

}  // namespace tandry_platform
