// Opens top-level windows for tests and keeps them until standard input closes.
//
//   x11_test_windows SPEC...
//
// Each SPEC is a list of key=value pairs joined by ';':
//   title=TEXT           _NET_WM_NAME (UTF-8) and WM_NAME
//   class=NAME.CLASS     WM_CLASS
//   type=normal|dialog|utility|toolbar|splash|dock   _NET_WM_WINDOW_TYPE
//   geometry=WxH+X+Y     requested size and place (default 400x300+50+50)
//   show=normal|iconic|hidden   mapped, mapped iconic, or never mapped (default normal)
//   pid=none             leave _NET_WM_PID unset (it is this process's id otherwise)
//   owner=N              WM_TRANSIENT_FOR the N-th window of this run (from 0)
//   skip_taskbar=1       _NET_WM_STATE_SKIP_TASKBAR
//   strut_bottom=N       reserves the bottom N rows of the screen under the window's
//                        width (_NET_WM_STRUT_PARTIAL and _NET_WM_STRUT), as a panel does
// Once every mapped window is managed, prints the window ids in decimal, one
// line, separated by blanks. Exits 0 when stdin closes, 1 on a bad spec or
// when the windows are not managed within 10 seconds. With
// ORVELLA_TEST_WINDOWS_HOLD=1 in the environment it ignores stdin and keeps its
// windows until the display goes away (for programs started like an
// application, with stdin closed).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/x11/tests/window_fixture.hpp"

namespace {

struct Spec {
  std::string title, instance = "testwin", klass = "TestWin", type, show = "normal";
  unsigned w = 400, h = 300;
  int x = 50, y = 50;
  bool set_pid = true, skip_taskbar = false;
  int owner = -1;
  unsigned strut_bottom = 0;
};

// One key=value pair of a spec.
bool set(Spec& s, const std::string& k, const std::string& v) {
  if (k == "title") s.title = v;
  else if (k == "class") {
    auto dot = v.find('.');
    if (dot == std::string::npos) return false;
    s.instance = v.substr(0, dot);
    s.klass = v.substr(dot + 1);
  } else if (k == "type") s.type = v;
  else if (k == "geometry") {
    if (std::sscanf(v.c_str(), "%ux%u+%d+%d", &s.w, &s.h, &s.x, &s.y) != 4) return false;
  } else if (k == "show") s.show = v;
  else if (k == "pid") s.set_pid = v != "none";
  else if (k == "owner") s.owner = std::atoi(v.c_str());
  else if (k == "skip_taskbar") s.skip_taskbar = v == "1";
  else if (k == "strut_bottom") s.strut_bottom = static_cast<unsigned>(std::atoi(v.c_str()));
  else return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [specs, dpy] = x11_fixture::start<Spec>(argc, argv, set);
  auto atom = [&](const char* n) { return XInternAtom(dpy, n, False); };
  const Atom utf8 = atom("UTF8_STRING"), wm_state = atom("WM_STATE"), extents = atom("_NET_FRAME_EXTENTS");
  std::vector<Window> windows;
  for (const auto& s : specs) {
    XSetWindowAttributes a{};
    a.background_pixel = WhitePixel(dpy, DefaultScreen(dpy));
    a.event_mask = PropertyChangeMask | StructureNotifyMask;
    Window w = XCreateWindow(dpy, DefaultRootWindow(dpy), s.x, s.y, s.w, s.h, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWBackPixel | CWEventMask, &a);
    XChangeProperty(dpy, w, atom("_NET_WM_NAME"), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(s.title.data()), static_cast<int>(s.title.size()));
    XChangeProperty(dpy, w, XA_WM_NAME, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(s.title.data()), static_cast<int>(s.title.size()));
    XClassHint hint{const_cast<char*>(s.instance.c_str()), const_cast<char*>(s.klass.c_str())};
    XSetClassHint(dpy, w, &hint);
    x11_fixture::ask_place(dpy, w, s.x, s.y, static_cast<int>(s.w), static_cast<int>(s.h));
    XWMHints wm{};
    wm.flags = InputHint | StateHint;
    wm.input = True;
    wm.initial_state = s.show == "iconic" ? IconicState : NormalState;
    XSetWMHints(dpy, w, &wm);
    if (s.set_pid) {
      unsigned long pid = static_cast<unsigned long>(getpid());
      XChangeProperty(dpy, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&pid), 1);
    }
    if (!s.type.empty()) {
      std::string name = "_NET_WM_WINDOW_TYPE_";
      for (char c : s.type) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      Atom t = atom(name.c_str());
      XChangeProperty(dpy, w, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&t), 1);
    }
    if (s.skip_taskbar) {
      Atom st = atom("_NET_WM_STATE_SKIP_TASKBAR");
      XChangeProperty(dpy, w, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&st), 1);
    }
    if (s.strut_bottom > 0) {
      // left, right, top, bottom, then the start and end of each edge's span.
      unsigned long partial[12] = {0, 0, 0, s.strut_bottom, 0, 0, 0, 0, 0, 0,
                                   static_cast<unsigned long>(std::max(0, s.x)),
                                   static_cast<unsigned long>(std::max(0, s.x) + static_cast<int>(s.w) - 1)};
      XChangeProperty(dpy, w, atom("_NET_WM_STRUT_PARTIAL"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(partial), 12);
      XChangeProperty(dpy, w, atom("_NET_WM_STRUT"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(partial), 4);
    }
    if (s.owner >= 0 && static_cast<std::size_t>(s.owner) < windows.size())
      XSetTransientForHint(dpy, w, windows[static_cast<std::size_t>(s.owner)]);
    windows.push_back(w);
  }
  for (std::size_t i = 0; i < specs.size(); ++i)
    if (specs[i].show != "hidden") XMapWindow(dpy, windows[i]);
  XFlush(dpy);

  // Managed: WM_STATE and frame extents are set by the window manager.
  auto managed = [&](Window w) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    bool ok = true;
    for (Atom p : {wm_state, extents}) {
      data = nullptr;
      if (XGetWindowProperty(dpy, w, p, 0, 4, False, AnyPropertyType, &type, &format, &n, &after, &data) != Success ||
          type == None)
        ok = false;
      if (data) XFree(data);
    }
    return ok;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    bool all = true;
    for (std::size_t i = 0; i < specs.size(); ++i)
      if (specs[i].show != "hidden" && !managed(windows[i])) all = false;
    if (all) break;
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      std::fprintf(stderr, "windows not managed in time\n");
      return 1;
    }
    // Look again at least every 50 ms: a property can be set before its event is
    // selected for, and then no event ever wakes the wait.
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
  }
  // Let the manager finish placing: one round trip after the last change.
  XSync(dpy, False);
  x11_fixture::print_ids(windows);
  const char* hold = std::getenv("ORVELLA_TEST_WINDOWS_HOLD");
  if (hold != nullptr && std::string(hold) == "1") {
    XEvent event;
    for (;;) XNextEvent(dpy, &event);  // Xlib exits once the display is gone
  }
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  XCloseDisplay(dpy);
  return 0;
}
