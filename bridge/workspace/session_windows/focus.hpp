// Bringing an application's one main window to the front, for the page
// capture that has just attached to the application's process.
#pragma once

#include <chrono>
#include <cstdint>

#include "bridge/workspace/session_windows/window_binding.hpp"

namespace bridge::session::windows {

// Looks for the process's main windows: shown or minimised, owned by no other
// window, and neither a tool window (utility, toolbar, menu, tooltip and the
// like) nor one that refuses the focus. With exactly one, restores it when
// minimised, asks the window manager to activate it, and tells whether it is
// the active window within `settle`. Any other count changes nothing: false.
bool focus_process_window(WindowSystem& system, std::uint32_t pid,
                          std::chrono::milliseconds settle = std::chrono::milliseconds(500));
// The same on the process-wide desktop; false when there is no display.
bool focus_process_window(std::uint32_t pid);

}  // namespace bridge::session::windows
