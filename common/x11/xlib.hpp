// Xlib-level helpers shared by the sources of common/x11; internal to it.
#pragma once

#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/x11/properties.hpp"
#include "common/x11/x11.hpp"

namespace common::x11 {

// The Xlib connection behind a Display.
inline ::Display* dpy_of(const Display& display) { return static_cast<::Display*>(display.native()); }

// The atom named `name`, interned when it is new.
inline Atom atom(::Display* dpy, std::string_view name) { return XInternAtom(dpy, std::string(name).c_str(), False); }

// read_property (properties.hpp) on an Xlib connection.
std::optional<Property> read_property(::Display* dpy, ::Window window, Atom property, const PropertyRead& how = {});

}  // namespace common::x11
