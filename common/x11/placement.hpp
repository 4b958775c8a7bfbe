// Placing a top-level window in the work area: the work area itself, the
// window's fixed-size hints, taking back a maximised state, and moving and
// resizing it. Calls on one Display must come from one thread.
#pragma once

#include <cstdint>
#include <optional>

#include "common/x11/x11.hpp"

namespace common::x11 {

// The work area of the current desktop from _NET_WORKAREA; without it, the
// primary output's area at the origin.
Rect work_area(Display& display);

// Whether WM_NORMAL_HINTS pin the size (a minimum equal to the maximum).
bool is_fixed_size(Display& display, WindowId window);

// Asks the window manager to take both maximised states back (_NET_WM_STATE remove).
void unmaximise(Display& display, WindowId window);

// Moves and resizes a client window: (x, y) is where its frame's top-left
// corner goes (north-west gravity), (width, height) the client's new size.
void move_resize(Display& display, WindowId window, std::int32_t x, std::int32_t y, std::uint32_t width,
                 std::uint32_t height);

}  // namespace common::x11
