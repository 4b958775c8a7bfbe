#include "common/x11/input.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <vector>

namespace common::x11 {

KeySym keysym_for_code_point(char32_t c) {
  switch (c) {
    case U'\r':
    case U'\n': return XK_Return;
    case U'\t': return XK_Tab;
    case U'\b': return XK_BackSpace;
    default: break;
  }
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return static_cast<KeySym>(c);
  return 0x1000000u + static_cast<KeySym>(c);
}

struct InputInjector::Impl {
  Display display;
  ::Display* dpy;
  int min_keycode = 8, max_keycode = 255;

  // Keycodes that were free in the keyboard map, lent out to keysyms without
  // a keycode of their own. A lent keycode keeps its keysym until it is needed
  // for another one (least recently used first) or the injector closes: a
  // client looks the keycode up when it handles the event, which can be after
  // any restore we send, so an early restore would lose the character.
  struct Lent {
    int keycode = 0;
    ::KeySym keysym = NoSymbol;
    std::uint64_t used = 0;
  };
  std::vector<Lent> lent;
  bool scanned = false;
  std::uint64_t clock = 0;

  explicit Impl(Display d) : display(std::move(d)), dpy(static_cast<::Display*>(display.native())) {
    XDisplayKeycodes(dpy, &min_keycode, &max_keycode);
  }

  ~Impl() {
    for (const auto& l : lent)
      if (l.keysym != NoSymbol) remap(l.keycode, NoSymbol);
    XSync(dpy, False);
  }

  void scan() {
    scanned = true;
    int per = 0;
    const int count = max_keycode - min_keycode + 1;
    ::KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_keycode), count, &per);
    if (!map) return;
    for (int k = max_keycode; k >= min_keycode; --k) {
      bool empty = true;
      for (int i = 0; i < per; ++i)
        if (map[(k - min_keycode) * per + i] != NoSymbol) empty = false;
      if (empty) lent.push_back({k, NoSymbol, 0});
    }
    XFree(map);
  }

  void remap(int keycode, ::KeySym sym) {
    ::KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(dpy, keycode, 2, syms, 1);
  }

  // A keycode whose every level is `sym`; 0 when the map has no free keycode.
  int lend(::KeySym sym) {
    if (!scanned) scan();
    if (lent.empty()) return 0;
    ++clock;
    for (auto& l : lent)
      if (l.keysym == sym) {
        l.used = clock;
        return l.keycode;
      }
    auto oldest = std::min_element(lent.begin(), lent.end(), [](const Lent& a, const Lent& b) { return a.used < b.used; });
    oldest->keysym = sym;
    oldest->used = clock;
    remap(oldest->keycode, sym);
    XSync(dpy, False);
    return oldest->keycode;
  }
};

Result<InputInjector> InputInjector::open(const std::string& name) {
  auto display = Display::open(name);
  if (!display.ok()) return std::move(display).error();
  auto* dpy = static_cast<::Display*>(display->native());
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor))
    return fail("the X server has no XTest extension");
  return InputInjector(std::make_unique<Impl>(std::move(display).value()));
}

InputInjector::InputInjector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InputInjector::InputInjector(InputInjector&&) noexcept = default;
InputInjector::~InputInjector() = default;


void InputInjector::key(KeySym keysym, bool up) {
  int keycode = XKeysymToKeycode(impl_->dpy, keysym);
  if (keycode == 0) keycode = impl_->lend(keysym);
  if (keycode == 0) return;
  XTestFakeKeyEvent(impl_->dpy, static_cast<unsigned>(keycode), up ? False : True, CurrentTime);
  XFlush(impl_->dpy);
}

void InputInjector::type(KeySym keysym) {
  const int keycode = impl_->lend(keysym);
  if (keycode == 0) return;
  XTestFakeKeyEvent(impl_->dpy, static_cast<unsigned>(keycode), True, CurrentTime);
  XTestFakeKeyEvent(impl_->dpy, static_cast<unsigned>(keycode), False, CurrentTime);
  XFlush(impl_->dpy);
}

void InputInjector::button(unsigned button, bool up) {
  XTestFakeButtonEvent(impl_->dpy, button, up ? False : True, CurrentTime);
  XFlush(impl_->dpy);
}

void InputInjector::move_pointer(std::int32_t x, std::int32_t y) {
  XTestFakeMotionEvent(impl_->dpy, -1, x, y, CurrentTime);
  XFlush(impl_->dpy);
}

std::optional<std::pair<std::int32_t, std::int32_t>> InputInjector::pointer() const {
  Window root_return, child;
  int root_x, root_y, win_x, win_y;
  unsigned mask;
  if (!XQueryPointer(impl_->dpy, static_cast<Window>(impl_->display.root()), &root_return, &child, &root_x, &root_y,
                     &win_x, &win_y, &mask))
    return std::nullopt;
  return std::pair{root_x, root_y};
}

void InputInjector::sync() { XSync(impl_->dpy, False); }

}  // namespace common::x11
