#include "common/x11/properties.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <climits>

#include "common/x11/xlib.hpp"

namespace common::x11 {

std::optional<Property> read_property(::Display* dpy, ::Window window, Atom property, const PropertyRead& how) {
  // The request counts in 32-bit units: the limit, rounded up to whole units.
  const std::size_t units = how.max_bytes / 4 + (how.max_bytes % 4 != 0 ? 1 : 0);
  const long length = static_cast<long>(std::min<std::size_t>(units, LONG_MAX / 4));
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, window, property, 0, length, how.remove ? True : False, static_cast<Atom>(how.type),
                         &actual, &format, &count, &after, &data) != Success) {
    if (data) XFree(data);
    return std::nullopt;
  }
  Property p;
  p.type = actual;
  p.format = actual == None ? 0 : format;
  p.complete = after == 0;
  if (data) {
    if (format == 8) {
      p.bytes.assign(data, data + count);
    } else if (format == 16) {
      const auto* shorts = reinterpret_cast<const unsigned short*>(data);
      p.items.assign(shorts, shorts + count);
    } else if (format == 32) {
      // Xlib hands 32-bit items over as longs, sign-extended: the items are their low 32 bits.
      const auto* longs = reinterpret_cast<const unsigned long*>(data);
      for (unsigned long i = 0; i < count; ++i) p.items.push_back(static_cast<std::uint32_t>(longs[i]));
    }
    XFree(data);
  }
  return p;
}

std::optional<Property> read_property(const Display& display, WindowId window, AtomId property,
                                      const PropertyRead& how) {
  return read_property(dpy_of(display), static_cast<::Window>(window), static_cast<Atom>(property), how);
}

AtomId atom(const Display& display, std::string_view name) { return atom(dpy_of(display), name); }

bool set_cardinal_property(Display& display, WindowId window, const std::string& name,
                           const std::vector<std::uint32_t>& values) {
  ::Display* dpy = dpy_of(display);
  const Atom atom = XInternAtom(dpy, name.c_str(), False);
  if (atom == None) return false;
  std::vector<unsigned long> items(values.begin(), values.end());  // format 32 travels as long
  XChangeProperty(dpy, static_cast<::Window>(window), atom, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(items.data()), static_cast<int>(items.size()));
  XSync(dpy, False);
  auto stored = cardinal_property(display, window, name);
  return stored && *stored == values;
}

std::optional<std::vector<std::uint32_t>> cardinal_property(Display& display, WindowId window,
                                                            const std::string& name) {
  ::Display* dpy = dpy_of(display);
  // A name never interned cannot be set on any window.
  const Atom atom = XInternAtom(dpy, name.c_str(), True);
  if (atom == None) return std::nullopt;
  const auto p = read_property(dpy, static_cast<::Window>(window), atom, {.type = XA_CARDINAL, .max_bytes = 4096});
  if (!p || p->type != XA_CARDINAL || p->format != 32 || !p->complete) return std::nullopt;
  std::vector<std::uint32_t> out;
  for (const auto item : p->items) out.push_back(static_cast<std::uint32_t>(item));
  return out;
}

void delete_property(Display& display, WindowId window, const std::string& name) {
  ::Display* dpy = dpy_of(display);
  const Atom atom = XInternAtom(dpy, name.c_str(), True);
  if (atom == None) return;
  XDeleteProperty(dpy, static_cast<::Window>(window), atom);
  XSync(dpy, False);
}

}  // namespace common::x11
