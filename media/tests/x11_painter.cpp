// Opens windows filled with one colour for capture tests and keeps them until
// standard input closes.
//
//   media_x11_painter SPEC...
//
// Each SPEC is key=value pairs joined by ';':
//   kind=window|menu     a managed window, or an override-redirect pop-up menu
//   geometry=WxH+X+Y     size and place (default 300x200+100+100)
//   color=RRGGBB         fill colour (default ff0000)
//   motion=1             a white bar 16 pixels wide moves across the window
//   owner=N              WM_TRANSIENT_FOR the N-th window of this run (from 0)
//   offset=X,Y           with owner: placed at this offset from the owner's client corner
// Prints the window ids in decimal on one line once every window is shown (and
// managed, for kind=window). Exits 0 when stdin closes, 1 on a bad spec or when
// the windows are not shown within 10 seconds.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/x11/tests/window_fixture.hpp"

namespace {

struct Spec {
  bool menu = false;
  int w = 300, h = 200, x = 100, y = 100;
  unsigned long color = 0xff0000;
  bool motion = false;
  int owner = -1;
  bool has_offset = false;
  int dx = 0, dy = 0;
};

// One key=value pair of a spec.
bool set(Spec& out, const std::string& key, const std::string& value) {
  if (key == "kind") out.menu = value == "menu";
  else if (key == "geometry") {
    if (std::sscanf(value.c_str(), "%dx%d+%d+%d", &out.w, &out.h, &out.x, &out.y) != 4) return false;
  } else if (key == "color") out.color = std::strtoul(value.c_str(), nullptr, 16);
  else if (key == "motion") out.motion = value == "1";
  else if (key == "owner") out.owner = std::atoi(value.c_str());
  else if (key == "offset") {
    if (std::sscanf(value.c_str(), "%d,%d", &out.dx, &out.dy) != 2) return false;
    out.has_offset = true;
  }
  else return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [specs, dpy] = x11_fixture::start<Spec>(argc, argv, set);
  const int screen = DefaultScreen(dpy);
  const Window root = RootWindow(dpy, screen);
  const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
  const Atom type_atom = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False);
  const Atom popup_atom = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
  std::vector<Window> windows;
  std::map<Window, bool> shown;
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  for (const auto& s : specs) {
    XSetWindowAttributes attrs{};
    attrs.background_pixel = s.color;
    attrs.override_redirect = s.menu ? True : False;
    attrs.event_mask = ExposureMask | StructureNotifyMask;
    const Window w = XCreateWindow(dpy, root, s.x, s.y, s.w, s.h, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWBackPixel | CWOverrideRedirect | CWEventMask, &attrs);
    const long pid = getpid();
    XChangeProperty(dpy, w, pid_atom, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    if (s.menu)
      XChangeProperty(dpy, w, type_atom, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&popup_atom), 1);
    if (s.owner >= 0 && s.owner < static_cast<int>(windows.size()))
      XSetTransientForHint(dpy, w, windows[static_cast<std::size_t>(s.owner)]);
    x11_fixture::ask_place(dpy, w, s.x, s.y, s.w, s.h);
    XStoreName(dpy, w, "painter");
    XMapRaised(dpy, w);
    windows.push_back(w);
  }
  XFlush(dpy);
  // Shown: mapped, and for managed windows reparented into a frame.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto all_shown = [&] {
    for (std::size_t i = 0; i < windows.size(); ++i)
      if (!shown[windows[i]]) return false;
    return true;
  };
  std::map<Window, bool> mapped, reparented;
  while (!all_shown()) {
    if (std::chrono::steady_clock::now() > deadline) return 1;
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == MapNotify) mapped[e.xmap.window] = true;
      if (e.type == ReparentNotify) reparented[e.xreparent.window] = e.xreparent.parent != root;
    }
    for (std::size_t i = 0; i < windows.size(); ++i)
      shown[windows[i]] = mapped[windows[i]] && (specs[i].menu || reparented[windows[i]]);
    usleep(5000);
  }
  auto paint = [&](std::size_t i, int phase) {
    const auto& s = specs[i];
    XSetForeground(dpy, gc, s.color);
    XFillRectangle(dpy, windows[i], gc, 0, 0, s.w, s.h);
    if (s.motion) {
      XSetForeground(dpy, gc, 0xffffff);
      XFillRectangle(dpy, windows[i], gc, (phase * 8) % s.w, 0, 16, s.h);
    }
  };
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const auto& s = specs[i];
    if (!s.has_offset || s.owner < 0 || s.owner >= static_cast<int>(windows.size())) continue;
    int ox = 0, oy = 0;
    Window child;
    XTranslateCoordinates(dpy, windows[static_cast<std::size_t>(s.owner)], root, 0, 0, &ox, &oy, &child);
    XMoveWindow(dpy, windows[i], ox + s.dx, oy + s.dy);
  }
  for (std::size_t i = 0; i < windows.size(); ++i) paint(i, 0);
  XSync(dpy, False);
  usleep(100000);  // the window manager's own drawing settles
  for (std::size_t i = 0; i < windows.size(); ++i) paint(i, 0);
  XSync(dpy, False);
  x11_fixture::print_ids(windows);
  int phase = 0;
  for (;;) {
    pollfd fd{0, POLLIN, 0};
    const int r = poll(&fd, 1, 30);
    if (r > 0) {
      char buf[64];
      if (read(0, buf, sizeof buf) <= 0) break;
    }
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == Expose)
        for (std::size_t i = 0; i < windows.size(); ++i)
          if (windows[i] == e.xexpose.window) paint(i, phase);
    }
    ++phase;
    for (std::size_t i = 0; i < windows.size(); ++i)
      if (specs[i].motion) paint(i, phase);
    XFlush(dpy);
  }
  XCloseDisplay(dpy);
  return 0;
}
