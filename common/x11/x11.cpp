#include "common/x11/x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

#include "common/core/text.hpp"
#include "common/x11/display_loss.hpp"
#include "common/x11/xlib.hpp"

namespace common::x11 {
namespace {

// Windows vanish between two requests of a walk; such errors are expected and
// must not end the process (Xlib's default handler exits).
int absorb_error(::Display*, XErrorEvent*) { return 0; }

void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(absorb_error); });
}

std::string latin1_to_utf8(std::string_view in) {
  std::string out;
  for (unsigned char c : in) text::append_utf8(out, c);
  return out;
}

}  // namespace

struct Display::Impl {
  ::Display* dpy = nullptr;
  Window root = 0;
  Atom wm_state, net_wm_name, utf8_string, net_wm_window_type, net_wm_state, net_wm_state_hidden,
      net_wm_state_skip_taskbar, net_wm_desktop, net_current_desktop, net_frame_extents, net_wm_pid,
      wm_protocols, wm_take_focus;
  std::vector<std::pair<Atom, WindowType>> types;
  bool have_xres = false;

  ~Impl() {
    if (!dpy) return;
    XCloseDisplay(dpy);
    forget_display(dpy);
  }

  Atom atom(const char* name) const { return XInternAtom(dpy, name, False); }

  // A property the window has (of any type when `type` is another); none when it is missing.
  std::optional<Property> get(Window w, Atom prop, Atom type = AnyPropertyType) const {
    auto p = read_property(dpy, w, prop, {.type = type});
    if (!p || p->type == None) return std::nullopt;
    return p;
  }

  std::optional<unsigned long> cardinal(Window w, Atom prop) const {
    auto p = get(w, prop, XA_CARDINAL);
    if (!p || p->format != 32 || p->items.empty()) return std::nullopt;
    return p->items[0];
  }

  bool has_wm_state(Window w) const { return get(w, wm_state, wm_state).has_value(); }

  std::vector<Window> children(Window w) const {
    Window root_ret = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    std::vector<Window> out;
    if (!XQueryTree(dpy, w, &root_ret, &parent, &kids, &n)) return out;
    if (kids) {
      out.assign(kids, kids + n);
      XFree(kids);
    }
    return out;
  }

  // The managed client inside a frame: the first window below `frame`, breadth
  // first, that carries WM_STATE.
  std::optional<Window> client_in(Window frame) const {
    std::deque<Window> queue;
    for (Window c : children(frame)) queue.push_back(c);
    while (!queue.empty()) {
      Window w = queue.front();
      queue.pop_front();
      if (has_wm_state(w)) return w;
      for (Window c : children(w)) queue.push_back(c);
    }
    return std::nullopt;
  }

  std::string title(Window w) const {
    if (auto p = get(w, net_wm_name, utf8_string); p && p->format == 8)
      return text::decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(p->bytes.data()), p->bytes.size()));
    auto p = get(w, XA_WM_NAME);
    if (!p || p->format != 8) return {};
    std::string_view raw(reinterpret_cast<const char*>(p->bytes.data()), p->bytes.size());
    if (p->type == XA_STRING) return latin1_to_utf8(raw);
    if (p->type == utf8_string) return text::decode_utf8_lossy(raw);
    // Compound text and other encodings: let Xlib convert.
    XTextProperty prop{};
    std::string out;
    if (XGetWMName(dpy, w, &prop)) {
      char** list = nullptr;
      int n = 0;
      if (Xutf8TextPropertyToTextList(dpy, &prop, &list, &n) >= Success && list) {
        for (int i = 0; i < n; ++i) out += list[i];
        XFreeStringList(list);
      }
      if (prop.value) XFree(prop.value);
    }
    return text::decode_utf8_lossy(out);
  }

  std::uint32_t pid(Window w) const {
    if (auto v = cardinal(w, net_wm_pid); v && *v != 0 && *v <= 0xffffffffUL) return static_cast<std::uint32_t>(*v);
    if (!have_xres) return 0;
    XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    std::uint32_t out = 0;
    if (XResQueryClientIds(dpy, 1, &spec, &count, &values) == Success) {
      for (long i = 0; i < count; ++i) {
        pid_t p = XResGetClientPid(&values[i]);
        if (p > 0) {
          out = static_cast<std::uint32_t>(p);
          break;
        }
      }
      XResClientIdsDestroy(count, values);
    }
    return out;
  }

  std::optional<TopLevelWindow> describe(Window w) const {
    XWindowAttributes attr{};
    if (!XGetWindowAttributes(dpy, w, &attr)) return std::nullopt;
    TopLevelWindow out;
    out.id = w;
    out.viewable = attr.map_state == IsViewable;
    out.override_redirect = attr.override_redirect;
    if (auto s = get(w, wm_state, wm_state); s && s->format == 32 && !s->items.empty()) {
      switch (s->items[0]) {
        case WithdrawnState: out.wm_state = WmState::Withdrawn; break;
        case NormalState: out.wm_state = WmState::Normal; break;
        case IconicState: out.wm_state = WmState::Iconic; break;
        default: out.wm_state = WmState::Absent; break;
      }
    }
    XClassHint hint{};
    if (XGetClassHint(dpy, w, &hint)) {
      if (hint.res_name) {
        out.instance_name = latin1_to_utf8(hint.res_name);
        XFree(hint.res_name);
      }
      if (hint.res_class) {
        out.class_name = latin1_to_utf8(hint.res_class);
        XFree(hint.res_class);
      }
    }
    out.title = title(w);
    if (auto p = get(w, net_wm_window_type, XA_ATOM); p && p->format == 32) {
      for (unsigned long a : p->items) {
        auto it = std::find_if(types.begin(), types.end(), [&](const auto& t) { return t.first == a; });
        out.types.push_back(it == types.end() ? WindowType::Other : it->second);
      }
    }
    if (auto p = get(w, net_wm_state, XA_ATOM); p && p->format == 32) {
      for (unsigned long a : p->items) {
        if (a == net_wm_state_hidden) out.state_hidden = true;
        if (a == net_wm_state_skip_taskbar) out.state_skip_taskbar = true;
      }
    }
    if (auto d = cardinal(w, net_wm_desktop)) out.desktop = static_cast<std::uint32_t>(*d);
    Window owner = 0;
    if (XGetTransientForHint(dpy, w, &owner) && owner != 0) out.transient_for = owner;
    out.has_children = !children(w).empty();
    if (XWMHints* hints = XGetWMHints(dpy, w)) {
      if (hints->flags & InputHint) out.accepts_focus = hints->input != False;
      XFree(hints);
    }
    if (!out.accepts_focus) {
      if (auto p = get(w, wm_protocols, XA_ATOM); p && p->format == 32)
        out.accepts_focus = std::find(p->items.begin(), p->items.end(), wm_take_focus) != p->items.end();
    }
    int x = attr.x, y = attr.y;
    Window child = 0;
    XTranslateCoordinates(dpy, w, root, 0, 0, &x, &y, &child);
    out.geometry = Rect{x, y, x + attr.width, y + attr.height};
    if (auto p = get(w, net_frame_extents, XA_CARDINAL); p && p->format == 32 && p->items.size() >= 4) {
      const auto& e = p->items;  // left, right, top, bottom
      out.frame = Rect{out.geometry.left - static_cast<std::int32_t>(e[0]),
                       out.geometry.top - static_cast<std::int32_t>(e[2]),
                       out.geometry.right + static_cast<std::int32_t>(e[1]),
                       out.geometry.bottom + static_cast<std::int32_t>(e[3])};
    }
    out.pid = pid(w);
    return out;
  }
};

Display::Display(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Display::Display(Display&&) noexcept = default;
Display& Display::operator=(Display&&) noexcept = default;
Display::~Display() = default;

Result<Display> Display::open(const std::string& name) {
  install_error_handler();
  auto impl = std::make_unique<Impl>();
  impl->dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!impl->dpy) {
    const char* shown = name.empty() ? std::getenv("DISPLAY") : name.c_str();
    return fail("cannot open X display \"" + std::string(shown ? shown : "") + "\"");
  }
  // A server that goes away fails the calls on this connection; the program stops in order.
  survive_display_loss(impl->dpy);
  impl->root = DefaultRootWindow(impl->dpy);
  impl->wm_state = impl->atom("WM_STATE");
  impl->net_wm_name = impl->atom("_NET_WM_NAME");
  impl->utf8_string = impl->atom("UTF8_STRING");
  impl->net_wm_window_type = impl->atom("_NET_WM_WINDOW_TYPE");
  impl->net_wm_state = impl->atom("_NET_WM_STATE");
  impl->net_wm_state_hidden = impl->atom("_NET_WM_STATE_HIDDEN");
  impl->net_wm_state_skip_taskbar = impl->atom("_NET_WM_STATE_SKIP_TASKBAR");
  impl->net_wm_desktop = impl->atom("_NET_WM_DESKTOP");
  impl->net_current_desktop = impl->atom("_NET_CURRENT_DESKTOP");
  impl->net_frame_extents = impl->atom("_NET_FRAME_EXTENTS");
  impl->net_wm_pid = impl->atom("_NET_WM_PID");
  impl->wm_protocols = impl->atom("WM_PROTOCOLS");
  impl->wm_take_focus = impl->atom("WM_TAKE_FOCUS");
  static const std::pair<const char*, WindowType> kTypes[] = {
      {"_NET_WM_WINDOW_TYPE_NORMAL", WindowType::Normal},
      {"_NET_WM_WINDOW_TYPE_DIALOG", WindowType::Dialog},
      {"_NET_WM_WINDOW_TYPE_UTILITY", WindowType::Utility},
      {"_NET_WM_WINDOW_TYPE_TOOLBAR", WindowType::Toolbar},
      {"_NET_WM_WINDOW_TYPE_MENU", WindowType::Menu},
      {"_NET_WM_WINDOW_TYPE_SPLASH", WindowType::Splash},
      {"_NET_WM_WINDOW_TYPE_DOCK", WindowType::Dock},
      {"_NET_WM_WINDOW_TYPE_DESKTOP", WindowType::Desktop},
      {"_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", WindowType::DropdownMenu},
      {"_NET_WM_WINDOW_TYPE_POPUP_MENU", WindowType::PopupMenu},
      {"_NET_WM_WINDOW_TYPE_TOOLTIP", WindowType::Tooltip},
      {"_NET_WM_WINDOW_TYPE_NOTIFICATION", WindowType::Notification},
      {"_NET_WM_WINDOW_TYPE_COMBO", WindowType::Combo},
      {"_NET_WM_WINDOW_TYPE_DND", WindowType::Dnd},
  };
  for (const auto& [n, t] : kTypes) impl->types.emplace_back(impl->atom(n), t);
  int event_base = 0, error_base = 0;
  impl->have_xres = XResQueryExtension(impl->dpy, &event_base, &error_base);
  return Display(std::move(impl));
}

void* Display::native() const noexcept { return impl_->dpy; }
WindowId Display::root() const noexcept { return impl_->root; }

std::pair<std::uint32_t, std::uint32_t> Display::screen_size() const {
  const int s = DefaultScreen(impl_->dpy);
  return {static_cast<std::uint32_t>(std::max(0, DisplayWidth(impl_->dpy, s))),
          static_cast<std::uint32_t>(std::max(0, DisplayHeight(impl_->dpy, s)))};
}

std::optional<std::uint32_t> Display::current_desktop() const {
  auto v = impl_->cardinal(impl_->root, impl_->net_current_desktop);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::vector<TopLevelWindow> Display::top_level_windows() const {
  std::vector<TopLevelWindow> out;
  auto kids = impl_->children(impl_->root);  // bottom of the stack first
  for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
    Window w = *it;
    if (!impl_->has_wm_state(w)) {
      if (auto client = impl_->client_in(w)) {
        // A frame: the window list is about its client, seen through the frame's mapping.
        auto d = impl_->describe(*client);
        if (!d) continue;
        XWindowAttributes frame_attr{};
        if (XGetWindowAttributes(impl_->dpy, w, &frame_attr) && frame_attr.map_state != IsViewable)
          d->viewable = false;
        out.push_back(std::move(*d));
        continue;
      }
    }
    if (auto d = impl_->describe(w)) out.push_back(std::move(*d));
  }
  return out;
}

std::vector<WindowId> Display::children(WindowId id) const {
  const auto kids = impl_->children(static_cast<Window>(id));
  return std::vector<WindowId>(kids.begin(), kids.end());
}

std::optional<TopLevelWindow> Display::describe(WindowId id) const { return impl_->describe(static_cast<Window>(id)); }

std::optional<WindowId> Display::top_level_of(WindowId id) const {
  Window w = static_cast<Window>(id);
  for (int depth = 0; depth < 256; ++depth) {
    if (w == impl_->root) return std::nullopt;
    if (impl_->has_wm_state(w)) return w;
    Window root_ret = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(impl_->dpy, w, &root_ret, &parent, &kids, &n)) return std::nullopt;
    if (kids) XFree(kids);
    if (parent == impl_->root) {
      // A manager's frame stands for its client.
      if (auto client = impl_->client_in(w)) return *client;
      return w;
    }
    w = parent;
  }
  return std::nullopt;
}

}  // namespace common::x11
