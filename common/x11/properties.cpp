#include "common/x11/properties.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace common::x11 {
namespace {

::Display* dpy_of(Display& d) { return static_cast<::Display*>(d.native()); }

}  // namespace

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
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, static_cast<::Window>(window), atom, 0, 1024, False, XA_CARDINAL, &actual, &format,
                         &count, &after, &data) != Success)
    return std::nullopt;
  std::optional<std::vector<std::uint32_t>> out;
  if (actual == XA_CARDINAL && format == 32 && after == 0) {
    auto* items = reinterpret_cast<unsigned long*>(data);
    out.emplace();
    for (unsigned long i = 0; i < count; ++i) out->push_back(static_cast<std::uint32_t>(items[i]));
  }
  if (data) XFree(data);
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
