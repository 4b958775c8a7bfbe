#include "common/x11/window_control.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <vector>

#include "common/x11/xlib.hpp"

namespace common::x11 {
namespace {

// The 32-bit items of a property (of at most 1024), empty when it is missing or of another format.
std::vector<std::uint64_t> cardinals(::Display* dpy, Window w, Atom prop, Atom type) {
  auto p = read_property(dpy, w, prop, {.type = type, .max_bytes = 4096});
  if (!p || p->format != 32) return {};
  return std::move(p->items);
}

bool has(const std::vector<std::uint64_t>& items, Atom a) { return std::find(items.begin(), items.end(), a) != items.end(); }

void client_message(::Display* dpy, Window root, Window w, Atom type, std::initializer_list<long> data) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = type;
  e.xclient.format = 32;
  int i = 0;
  for (long v : data) e.xclient.data.l[i++] = v;
  XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(dpy);
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> primary_output_size(Display& display) {
  ::Display* dpy = dpy_of(display);
  const Window root = static_cast<Window>(display.root());
  int event_base, error_base;
  if (XRRQueryExtension(dpy, &event_base, &error_base)) {
    if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root)) {
      std::pair<std::uint32_t, std::uint32_t> size{0, 0};
      RROutput primary = XRRGetOutputPrimary(dpy, root);
      if (primary == None && res->noutput > 0) primary = res->outputs[0];
      if (primary != None) {
        if (XRROutputInfo* out = XRRGetOutputInfo(dpy, res, primary)) {
          if (out->crtc != None) {
            if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, out->crtc)) {
              size = {crtc->width, crtc->height};
              XRRFreeCrtcInfo(crtc);
            }
          }
          XRRFreeOutputInfo(out);
        }
      }
      XRRFreeScreenResources(res);
      if (size.first > 0 && size.second > 0) return size;
    }
  }
  return display.screen_size();
}

bool window_manager_present(Display& display) {
  ::Display* dpy = dpy_of(display);
  const auto check = cardinals(dpy, static_cast<Window>(display.root()), atom(dpy, "_NET_SUPPORTING_WM_CHECK"), XA_WINDOW);
  if (check.empty() || check[0] == 0) return false;
  XWindowAttributes attrs;
  return XGetWindowAttributes(dpy, static_cast<Window>(check[0]), &attrs) != 0;
}

std::optional<WindowId> active_window(Display& display) {
  ::Display* dpy = dpy_of(display);
  if (window_manager_present(display)) {
    const auto active = cardinals(dpy, static_cast<Window>(display.root()), atom(dpy, "_NET_ACTIVE_WINDOW"), XA_WINDOW);
    if (active.empty() || active[0] == 0) return std::nullopt;
    return active[0];
  }
  Window focus = None;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  if (focus == None || focus == PointerRoot) return std::nullopt;
  return focus;
}

void activate(Display& display, WindowId window) {
  ::Display* dpy = dpy_of(display);
  const auto w = static_cast<Window>(window);
  if (window_manager_present(display)) {
    // Source 2: a pager, which the manager obeys rather than flashing the window.
    client_message(dpy, static_cast<Window>(display.root()), w, atom(dpy, "_NET_ACTIVE_WINDOW"), {2, CurrentTime, 0});
    return;
  }
  XRaiseWindow(dpy, w);
  XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  XFlush(dpy);
}

void map_and_raise(Display& display, WindowId window) {
  ::Display* dpy = dpy_of(display);
  XMapRaised(dpy, static_cast<Window>(window));
  XFlush(dpy);
}

bool is_maximised(Display& display, WindowId window) {
  ::Display* dpy = dpy_of(display);
  const auto state = cardinals(dpy, static_cast<Window>(window), atom(dpy, "_NET_WM_STATE"), XA_ATOM);
  return has(state, atom(dpy, "_NET_WM_STATE_MAXIMIZED_VERT")) && has(state, atom(dpy, "_NET_WM_STATE_MAXIMIZED_HORZ"));
}

bool can_maximise(Display& display, WindowId window) {
  ::Display* dpy = dpy_of(display);
  const auto w = static_cast<Window>(window);
  const auto allowed = cardinals(dpy, w, atom(dpy, "_NET_WM_ALLOWED_ACTIONS"), XA_ATOM);
  if (!allowed.empty())
    return has(allowed, atom(dpy, "_NET_WM_ACTION_MAXIMIZE_HORZ")) ||
           has(allowed, atom(dpy, "_NET_WM_ACTION_MAXIMIZE_VERT"));
  XSizeHints hints{};
  long supplied = 0;
  if (!XGetWMNormalHints(dpy, w, &hints, &supplied)) return true;
  const bool pinned_size = (hints.flags & PMinSize) && (hints.flags & PMaxSize) && hints.min_width == hints.max_width &&
                           hints.min_height == hints.max_height;
  return !pinned_size;
}

void maximise(Display& display, WindowId window) {
  ::Display* dpy = dpy_of(display);
  client_message(dpy, static_cast<Window>(display.root()), static_cast<Window>(window), atom(dpy, "_NET_WM_STATE"),
                 {1 /* add */, static_cast<long>(atom(dpy, "_NET_WM_STATE_MAXIMIZED_VERT")),
                  static_cast<long>(atom(dpy, "_NET_WM_STATE_MAXIMIZED_HORZ")), 2, 0});
}

bool exists(Display& display, WindowId window) {
  XWindowAttributes attrs;
  return XGetWindowAttributes(dpy_of(display), static_cast<Window>(window), &attrs) != 0;
}

void sync(Display& display) { XSync(dpy_of(display), False); }

}  // namespace common::x11
