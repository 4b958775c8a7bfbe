// Window properties: every property read of this layer (one limit rule), and
// 32-bit CARDINAL values set, read and deleted by name, for callers that mark
// windows with properties of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/x11/x11.hpp"

namespace common::x11 {

// An X atom (Xlib's Atom); 0 is None, and as a requested type, any type.
using AtomId = std::uint64_t;

// The one limit rule of property reads: a read takes at most `max_bytes` bytes
// of the property's data, counted as the protocol counts them, in whole 32-bit
// units (so a limit is rounded up to a multiple of 4). The default covers every
// property a window list reads (titles, classes, state and type lists).
inline constexpr std::size_t kPropertyLimit = std::size_t{4} << 20;
// As a limit: the whole property, however large (selection transfers).
inline constexpr std::size_t kWholeProperty = std::numeric_limits<std::size_t>::max();

struct PropertyRead {
  AtomId type = 0;                        // the type asked for; 0 takes any
  std::size_t max_bytes = kPropertyLimit;  // see kPropertyLimit
  bool remove = false;                    // deletes the property when it was read whole
};

struct Property {
  AtomId type = 0;                     // its type; 0 when the window has no such property
  int format = 0;                      // 8, 16 or 32; 0 when missing
  std::vector<unsigned char> bytes;    // the data of format 8
  std::vector<std::uint64_t> items;    // the items of format 16 and 32, as unsigned values
  bool complete = true;                // nothing of it left unread (past the limit, or of another type)
};

// Reads a property of the window. None when the request fails (the window is
// gone); a property the window lacks reads as type 0 with no data. A property
// of another type than the one asked for has its type and format, no data, and
// is not complete.
std::optional<Property> read_property(const Display& display, WindowId window, AtomId property,
                                      const PropertyRead& how = {});

// The atom named `name`, interned when it is new.
AtomId atom(const Display& display, std::string_view name);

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
