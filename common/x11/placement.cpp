#include "common/x11/placement.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <vector>

#include "common/x11/properties.hpp"
#include "common/x11/window_control.hpp"
#include "common/x11/xlib.hpp"

namespace common::x11 {

Rect work_area(Display& display) {
  const auto areas = cardinal_property(display, display.root(), "_NET_WORKAREA").value_or(std::vector<std::uint32_t>{});
  const std::size_t desktop = display.current_desktop().value_or(0);
  std::size_t at = desktop * 4;
  if (areas.size() < at + 4) at = 0;
  if (areas.size() >= at + 4 && areas[at + 2] > 0 && areas[at + 3] > 0) {
    const auto x = static_cast<std::int32_t>(areas[at]);
    const auto y = static_cast<std::int32_t>(areas[at + 1]);
    return Rect{x, y, x + static_cast<std::int32_t>(areas[at + 2]), y + static_cast<std::int32_t>(areas[at + 3])};
  }
  const auto [w, h] = primary_output_size(display);
  return Rect{0, 0, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
}

bool is_fixed_size(Display& display, WindowId window) {
  XSizeHints hints{};
  long supplied = 0;
  if (!XGetWMNormalHints(dpy_of(display), static_cast<::Window>(window), &hints, &supplied)) return false;
  return (hints.flags & PMinSize) && (hints.flags & PMaxSize) && hints.min_width == hints.max_width &&
         hints.min_height == hints.max_height;
}

void unmaximise(Display& display, WindowId window) {
  ::Display* dpy = dpy_of(display);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = static_cast<::Window>(window);
  e.xclient.message_type = XInternAtom(dpy, "_NET_WM_STATE", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 0;  // remove
  e.xclient.data.l[1] = static_cast<long>(XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_VERT", False));
  e.xclient.data.l[2] = static_cast<long>(XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
  e.xclient.data.l[3] = 2;  // a pager or tool acting for the user
  XSendEvent(dpy, static_cast<::Window>(display.root()), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &e);
  XFlush(dpy);
}

void move_resize(Display& display, WindowId window, std::int32_t x, std::int32_t y, std::uint32_t width,
                 std::uint32_t height) {
  ::Display* dpy = dpy_of(display);
  XMoveResizeWindow(dpy, static_cast<::Window>(window), x, y, width == 0 ? 1 : width, height == 0 ? 1 : height);
  XFlush(dpy);
}

}  // namespace common::x11
