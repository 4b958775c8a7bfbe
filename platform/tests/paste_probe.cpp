// A window that pastes: on Ctrl+V it asks the CLIPBOARD for image/png and
// prints "pasted <hex of the bytes>" (or "pasted none"). Prints
// "ready <window id>" once mapped and focused; exits when its stdin closes.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 2;
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 50, 50, 300, 200, 0, 0, 0xffffff);
  XStoreName(d, w, "paste probe");
  XSelectInput(d, w, KeyPressMask | ExposureMask | StructureNotifyMask | PropertyChangeMask | FocusChangeMask);
  XMapRaised(d, w);
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const Atom png = XInternAtom(d, "image/png", False);
  const Atom into = XInternAtom(d, "PROBE_PASTE", False);
  bool ready = false;
  for (;;) {
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == MapNotify && !ready) {
        XSetInputFocus(d, w, RevertToParent, CurrentTime);
        ready = true;
        std::printf("ready %lu\n", static_cast<unsigned long>(w));
        std::fflush(stdout);
      } else if (ev.type == KeyPress) {
        const KeySym sym = XLookupKeysym(&ev.xkey, 0);
        if (sym == XK_v && (ev.xkey.state & ControlMask)) XConvertSelection(d, clipboard, png, into, w, ev.xkey.time);
      } else if (ev.type == SelectionNotify) {
        std::string hex;
        if (ev.xselection.property != None) {
          Atom type;
          int format;
          unsigned long count, after;
          unsigned char* data = nullptr;
          XGetWindowProperty(d, w, into, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after, &data);
          for (unsigned long i = 0; data && i < count; ++i) {
            char b[3];
            std::snprintf(b, sizeof b, "%02x", data[i]);
            hex += b;
          }
          if (data) XFree(data);
        }
        std::printf("pasted %s\n", hex.empty() ? "none" : hex.c_str());
        std::fflush(stdout);
      }
    }
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    poll(fds, 2, -1);
    if (fds[1].revents) {
      char c;
      if (read(STDIN_FILENO, &c, 1) <= 0) break;
    }
  }
  XCloseDisplay(d);
  return 0;
}
