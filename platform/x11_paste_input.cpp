// The paste's input side on an X11 display: the active window from the window
// manager, activation through _NET_ACTIVE_WINDOW, and Ctrl+V through XTest.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <thread>

#include "common/x11/x11.hpp"
#include "platform/session_services.hpp"

namespace tandry_platform {
namespace {

using namespace std::chrono_literals;

std::uint64_t active_window(::Display* d) {
  const Atom net_active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::uint64_t out = 0;
  if (XGetWindowProperty(d, DefaultRootWindow(d), net_active, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                         &data) == Success &&
      data && count == 1 && format == 32)
    out = static_cast<std::uint64_t>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  if (out == 0) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus > PointerRoot) out = focus;
  }
  return out;
}

void key(::Display* d, KeySym sym, bool down) {
  const KeyCode code = XKeysymToKeycode(d, sym);
  if (code == 0) return;
  XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
  XFlush(d);
}

}  // namespace

PasteInput x11_paste_input(std::string display) {
  PasteInput input;
  input.release_all = [] {};
  input.foreground_window = [display] {
    auto opened = common::x11::Display::open(display);
    return opened ? active_window(static_cast<::Display*>(opened->native())) : 0;
  };
  input.root_of = [display](std::uint64_t window) -> std::uint64_t {
    auto opened = common::x11::Display::open(display);
    if (!opened) return 0;
    return opened->top_level_of(window).value_or(0);
  };
  input.activate_window = [display](std::uint64_t window, bool) {
    auto opened = common::x11::Display::open(display);
    if (!opened) return;
    auto* d = static_cast<::Display*>(opened->native());
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // a pager's request: honoured at once
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XSync(d, False);
  };
  input.ctrl_v = [display] {
    auto opened = common::x11::Display::open(display);
    if (!opened) return;
    auto* d = static_cast<::Display*>(opened->native());
    key(d, XK_Control_L, true);
    for (KeySym up : {XK_Super_L, XK_Super_R, XK_Shift_L, XK_Shift_R, XK_Alt_L, XK_Alt_R}) key(d, up, false);
    std::this_thread::sleep_for(15ms);
    key(d, XK_v, true);
    std::this_thread::sleep_for(25ms);
    key(d, XK_v, false);
    std::this_thread::sleep_for(20ms);
    key(d, XK_Control_L, false);
    std::this_thread::sleep_for(25ms);
    XSync(d, False);
  };
  return input;
}

}  // namespace tandry_platform
