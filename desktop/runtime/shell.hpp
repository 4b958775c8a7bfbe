// What the desktop's core needs of the application shell: the panel window
// "main", the exit request and the URI launcher. The GUI implements it over GTK;
// every call may come from any thread and the implementation marshals it to its
// own loop. Queries give no value when the window is missing or cannot answer.
#pragma once

#include <optional>
#include <string>

#include "common/core/error.hpp"

namespace desktop {

class Shell {
public:
  virtual ~Shell() = default;
  // Shows the panel without moving it; a failure is ignored.
  virtual void show_panel() = 0;
  virtual void hide_panel() = 0;
  virtual std::optional<bool> panel_visible() = 0;
  virtual std::optional<bool> panel_always_on_top() = 0;
  // Asks the event loop to end with `code`; the exit path decides when.
  virtual void request_exit(int code) = 0;
  // Opens a web address or a folder with the desktop's default handler.
  virtual common::Result<void> open_uri(const std::string& uri) = 0;
};

// Launch at login: an XDG autostart entry.
class LaunchAtLogin {
public:
  virtual ~LaunchAtLogin() = default;
  virtual common::Result<void> enable() = 0;
  virtual common::Result<void> disable() = 0;
  virtual common::Result<bool> is_enabled() = 0;
};

}  // namespace desktop
