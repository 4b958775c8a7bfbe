// Window management over EWMH and the primary output over XRandR: the active
// window, activation, maximising, mapping and raising, and the state a focus
// step reads. Calls on one Display must come from one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "common/x11/x11.hpp"

namespace common::x11 {

// The size of the primary XRandR output (its CRTC), else of the root window.
std::pair<std::uint32_t, std::uint32_t> primary_output_size(Display& display);

// Whether an EWMH window manager runs (_NET_SUPPORTING_WM_CHECK names a live window).
bool window_manager_present(Display& display);

// _NET_ACTIVE_WINDOW of the root, or the input focus without a window manager;
// none when no window has it.
std::optional<WindowId> active_window(Display& display);

// Asks the window manager to activate the window (_NET_ACTIVE_WINDOW with
// source 2, which also de-iconifies it); without one, raises it and gives it
// the input focus.
void activate(Display& display, WindowId window);

void map_and_raise(Display& display, WindowId window);

// Whether _NET_WM_STATE holds both maximised states.
bool is_maximised(Display& display, WindowId window);
// Whether the window can be maximised: the manager allows it, or without the
// manager's list, the size hints do not pin its size.
bool can_maximise(Display& display, WindowId window);
// Asks the window manager to maximise the window in both directions.
void maximise(Display& display, WindowId window);

// Whether the window exists and is mapped by its client.
bool exists(Display& display, WindowId window);

// Waits until the server has handled every request sent so far.
void sync(Display& display);

}  // namespace common::x11
