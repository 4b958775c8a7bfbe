// Window properties by name: 32-bit CARDINAL values set, read and deleted, for
// callers that mark windows with properties of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/x11/x11.hpp"

namespace common::x11 {

// Sets `name` on the window to the CARDINAL list `values` (format 32) and
// waits for the server; false when the window is gone or refused the change
// (read back to tell).
bool set_cardinal_property(Display& display, WindowId window, const std::string& name,
                           const std::vector<std::uint32_t>& values);

// The CARDINAL values of `name` on the window; none when the window or the
// property is missing or the property is of another type or format.
std::optional<std::vector<std::uint32_t>> cardinal_property(Display& display, WindowId window,
                                                            const std::string& name);

// Deletes `name` from the window (nothing when either is gone).
void delete_property(Display& display, WindowId window, const std::string& name);

}  // namespace common::x11
