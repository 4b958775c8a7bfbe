#include "common/x11/capture.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>

#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "common/x11/xlib.hpp"

namespace common::x11 {
namespace {

// Copies rows of 32-bit pixels into packed BGRA with an opaque alpha byte.
void copy_opaque(const char* src, std::size_t src_stride, std::uint32_t width,
                 std::uint32_t height, std::uint8_t* dst) {
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto* s = reinterpret_cast<const std::uint32_t*>(src + y * src_stride);
    auto* o = reinterpret_cast<std::uint32_t*>(dst + static_cast<std::size_t>(y) * width * 4);
    for (std::uint32_t x = 0; x < width; ++x) o[x] = s[x] | 0xff000000u;
  }
}

struct Geometry {
  std::uint32_t width = 0, height = 0, depth = 0;
};

std::optional<Geometry> geometry(::Display* dpy, Drawable d) {
  Window root;
  int x, y;
  unsigned w, h, border, depth;
  if (!XGetGeometry(dpy, d, &root, &x, &y, &w, &h, &border, &depth)) return std::nullopt;
  return Geometry{w, h, depth};
}

Visual* visual_for_depth(::Display* dpy, unsigned depth) {
  const int screen = DefaultScreen(dpy);
  if (static_cast<int>(depth) == DefaultDepth(dpy, screen)) return DefaultVisual(dpy, screen);
  XVisualInfo info;
  if (XMatchVisualInfo(dpy, screen, static_cast<int>(depth), TrueColor, &info)) return info.visual;
  return DefaultVisual(dpy, screen);
}

Result<void> check_depth(unsigned depth) {
  if (depth != 24 && depth != 32)
    return Error("unsupported drawable depth " + std::to_string(depth) + " (24 or 32 needed)");
  return {};
}

}  // namespace

CaptureSupport capture_support(const Display& display) {
  ::Display* dpy = dpy_of(display);
  CaptureSupport out;
  int major = 0, minor = 0;
  Bool pixmaps = False;
  out.shm = XShmQueryVersion(dpy, &major, &minor, &pixmaps) == True;
  int ev = 0, err = 0;
  if (XCompositeQueryExtension(dpy, &ev, &err)) {
    major = 0;
    minor = 2;
    if (XCompositeQueryVersion(dpy, &major, &minor) && (major > 0 || minor >= 2)) out.composite = true;
  }
  out.damage = XDamageQueryExtension(dpy, &ev, &err) == True;
  return out;
}

// ---- shared-memory reads ----

struct ShmReader::Impl {
  ::Display* dpy = nullptr;
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool attached = false;
  std::uint32_t width = 0, height = 0, depth = 0;
  bool unavailable = false;
  std::vector<std::uint8_t> packed;

  Result<void> get(WindowId drawable, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h);

  void release() {
    if (attached) {
      XShmDetach(dpy, &shm);
      XSync(dpy, False);
      attached = false;
    }
    if (image) {
      image->data = nullptr;
      XDestroyImage(image);
      image = nullptr;
    }
    if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
    shm = {};
    width = height = depth = 0;
  }

  Result<void> ensure(std::uint32_t w, std::uint32_t h, std::uint32_t d) {
    if (image && w == width && h == height && d == depth) return {};
    release();
    image = XShmCreateImage(dpy, visual_for_depth(dpy, d), d, ZPixmap, nullptr, &shm, w, h);
    if (!image) return Error("XShmCreateImage failed");
    if (image->bits_per_pixel != 32) {
      release();
      return Error("XShmCreateImage gave a picture that is not 32 bits per pixel");
    }
    shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * h, IPC_CREAT | 0600);
    if (shm.shmid < 0) {
      release();
      return Error(std::string("shmget failed: ") + std::strerror(errno));
    }
    shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    // Marked for removal at once: it goes away with the last detach, also on a crash.
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (shm.shmaddr == reinterpret_cast<char*>(-1)) {
      shm.shmaddr = nullptr;
      release();
      return Error(std::string("shmat failed: ") + std::strerror(errno));
    }
    shm.readOnly = False;
    if (!XShmAttach(dpy, &shm)) {
      release();
      return Error("XShmAttach failed");
    }
    XSync(dpy, False);
    attached = true;
    width = w;
    height = h;
    depth = d;
    return {};
  }

  ~Impl() { release(); }
};

ShmReader::ShmReader(const Display& display) : impl_(std::make_unique<Impl>()) {
  impl_->dpy = dpy_of(display);
  int major = 0, minor = 0;
  Bool pixmaps = False;
  impl_->unavailable = XShmQueryVersion(impl_->dpy, &major, &minor, &pixmaps) != True;
}
ShmReader::ShmReader(ShmReader&&) noexcept = default;
ShmReader::~ShmReader() = default;

Result<void> ShmReader::Impl::get(WindowId drawable, std::int32_t x, std::int32_t y,
                                   std::uint32_t w, std::uint32_t h) {
  if (unavailable) return Error("the X server has no MIT-SHM extension");
  if (w == 0 || h == 0) return Error("empty capture area");
  // The root's depth never changes: no round trip for it. Other drawables may be
  // gone or of another depth by now.
  std::uint32_t d = 0;
  if (static_cast<Window>(drawable) == DefaultRootWindow(dpy)) {
    d = static_cast<std::uint32_t>(DefaultDepth(dpy, DefaultScreen(dpy)));
  } else {
    const auto geo = geometry(dpy, static_cast<Drawable>(drawable));
    if (!geo) return Error("the drawable to capture is gone");
    d = geo->depth;
  }
  if (auto ok = check_depth(d); !ok) return ok;
  if (auto ok = ensure(w, h, d); !ok) return ok;
  if (!XShmGetImage(dpy, static_cast<Drawable>(drawable), image, x, y, AllPlanes))
    return Error("XShmGetImage failed");
  return {};
}

Result<void> ShmReader::read(WindowId drawable, std::int32_t x, std::int32_t y,
                             std::uint32_t width, std::uint32_t height,
                             std::vector<std::uint8_t>& out) {
  if (auto ok = impl_->get(drawable, x, y, width, height); !ok) return ok;
  out.resize(static_cast<std::size_t>(width) * height * 4);
  copy_opaque(impl_->image->data, static_cast<std::size_t>(impl_->image->bytes_per_line), width,
              height, out.data());
  return {};
}

Result<std::span<const std::uint8_t>> ShmReader::view(WindowId drawable, std::int32_t x,
                                                      std::int32_t y, std::uint32_t width,
                                                      std::uint32_t height) {
  if (auto ok = impl_->get(drawable, x, y, width, height); !ok) return ok.error();
  const auto stride = static_cast<std::size_t>(impl_->image->bytes_per_line);
  const std::size_t packed = std::size_t{width} * 4;
  if (stride == packed)
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(impl_->image->data),
                                         packed * height);
  // Padded rows (not seen with 32-bit pixels, whose rows are whole words): pack a copy.
  impl_->packed.resize(packed * height);
  copy_opaque(impl_->image->data, stride, width, height, impl_->packed.data());
  return std::span<const std::uint8_t>(impl_->packed);
}

Result<void> get_image(const Display& display, WindowId drawable, std::int32_t x, std::int32_t y,
                       std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& out) {
  if (width == 0 || height == 0) return Error("empty capture area");
  ::Display* dpy = dpy_of(display);
  XImage* image = XGetImage(dpy, static_cast<Drawable>(drawable), x, y, width, height, AllPlanes, ZPixmap);
  if (!image) return Error("XGetImage failed");
  if (image->bits_per_pixel != 32) {
    XDestroyImage(image);
    return Error("XGetImage gave a picture that is not 32 bits per pixel");
  }
  out.resize(static_cast<std::size_t>(width) * height * 4);
  copy_opaque(image->data, static_cast<std::size_t>(image->bytes_per_line), width, height, out.data());
  XDestroyImage(image);
  return {};
}

std::optional<WindowId> root_child_of(const Display& display, WindowId window) {
  ::Display* dpy = dpy_of(display);
  const Window root = static_cast<Window>(display.root());
  Window current = static_cast<Window>(window);
  for (int depth = 0; depth < 64; ++depth) {
    Window r = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy, current, &r, &parent, &children, &count)) return std::nullopt;
    if (children) XFree(children);
    if (current == root) return std::nullopt;
    if (parent == root) return current;
    current = parent;
  }
  return std::nullopt;
}

std::optional<Rect> window_rect(const Display& display, WindowId window) {
  ::Display* dpy = dpy_of(display);
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(dpy, static_cast<Window>(window), &attrs)) return std::nullopt;
  if (attrs.map_state != IsViewable) return std::nullopt;
  int x = 0, y = 0;
  Window child;
  if (!XTranslateCoordinates(dpy, static_cast<Window>(window), static_cast<Window>(display.root()), 0,
                             0, &x, &y, &child))
    return std::nullopt;
  return Rect{x, y, x + attrs.width, y + attrs.height};
}

ClientState client_state(const Display& display, WindowId client) {
  ::Display* dpy = dpy_of(display);
  ClientState out;
  // The first 64 items of a 32-bit property; none when it is missing or of another format.
  auto read = [&](const char* name, Atom type) {
    auto p = read_property(dpy, static_cast<Window>(client), atom(dpy, name), {.type = type, .max_bytes = 256});
    if (!p || p->format != 32) return std::vector<std::uint64_t>{};
    return std::move(p->items);
  };
  const Atom wm_state = XInternAtom(dpy, "WM_STATE", False);
  const auto state = read("WM_STATE", wm_state);
  if (!state.empty()) {
    out.managed = state[0] == NormalState || state[0] == IconicState;
    out.iconic = state[0] == IconicState;
  }
  const Atom hidden = XInternAtom(dpy, "_NET_WM_STATE_HIDDEN", False);
  for (const auto a : read("_NET_WM_STATE", XA_ATOM))
    if (a == hidden) out.iconic = out.managed;
  return out;
}

void request_redraw(const Display& display, WindowId window) {
  ::Display* dpy = dpy_of(display);
  XClearArea(dpy, static_cast<Window>(window), 0, 0, 0, 0, True);
  XFlush(dpy);
}

// ---- damage ----

// Damage events of one connection go to every watch on it: whichever watch reads
// the queue records the others' damage here, so several watches (a window and its
// pop-ups) can share one connection.
namespace {

struct DamageHub {
  std::mutex mutex;
  std::map<::Display*, std::map<Damage, bool>> pending;

  void add(::Display* dpy, Damage d) {
    std::lock_guard lock(mutex);
    pending[dpy][d] = false;
  }
  void remove(::Display* dpy, Damage d) {
    std::lock_guard lock(mutex);
    auto it = pending.find(dpy);
    if (it == pending.end()) return;
    it->second.erase(d);
    if (it->second.empty()) pending.erase(it);
  }
  // Reads the connection's queued events and takes the damage of `own`.
  bool take(::Display* dpy, int damage_event, Damage own) {
    std::lock_guard lock(mutex);
    auto& mine = pending[dpy];
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (event.type != damage_event) continue;
      const Damage d = reinterpret_cast<XDamageNotifyEvent*>(&event)->damage;
      if (auto it = mine.find(d); it != mine.end()) it->second = true;
    }
    auto it = mine.find(own);
    if (it == mine.end() || !it->second) return false;
    it->second = false;
    XDamageSubtract(dpy, own, None, None);
    return true;
  }
};

DamageHub& damage_hub() {
  static DamageHub hub;
  return hub;
}

}  // namespace

struct DamageWatch::Impl {
  ::Display* dpy = nullptr;
  Damage damage = 0;
  int damage_event = 0;
  ~Impl() {
    if (damage) {
      damage_hub().remove(dpy, damage);
      XDamageDestroy(dpy, damage);
      XSync(dpy, False);
    }
  }
};

Result<DamageWatch> DamageWatch::open(const Display& display, WindowId drawable) {
  auto impl = std::make_unique<Impl>();
  impl->dpy = dpy_of(display);
  int ev = 0, err = 0;
  if (!XDamageQueryExtension(impl->dpy, &ev, &err)) return Error("the X server lacks Damage");
  impl->damage_event = ev + XDamageNotify;
  impl->damage = XDamageCreate(impl->dpy, static_cast<Drawable>(drawable), XDamageReportNonEmpty);
  damage_hub().add(impl->dpy, impl->damage);
  XSync(impl->dpy, False);
  return DamageWatch(std::move(impl));
}

DamageWatch::DamageWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DamageWatch::DamageWatch(DamageWatch&&) noexcept = default;
DamageWatch::~DamageWatch() = default;

bool DamageWatch::take() { return damage_hub().take(impl_->dpy, impl_->damage_event, impl_->damage); }

// ---- composite window feed ----

struct WindowFeed::Impl {
  const Display* display = nullptr;
  ::Display* dpy = nullptr;
  Window client = 0;
  Window frame = 0;
  Damage damage = 0;
  int damage_event = 0;
  Pixmap pixmap = 0;
  std::uint32_t pixmap_width = 0, pixmap_height = 0;
  ShmReader reader;

  explicit Impl(const Display& d) : display(&d), dpy(dpy_of(d)), reader(d) {}

  void free_pixmap() {
    if (pixmap) XFreePixmap(dpy, pixmap);
    pixmap = 0;
    pixmap_width = pixmap_height = 0;
  }

  ~Impl() {
    free_pixmap();
    if (damage) {
      damage_hub().remove(dpy, damage);
      XDamageDestroy(dpy, damage);
    }
    if (frame) XCompositeUnredirectWindow(dpy, frame, CompositeRedirectAutomatic);
    XSync(dpy, False);
  }
};

Result<WindowFeed> WindowFeed::open(const Display& display, WindowId client) {
  const auto support = capture_support(display);
  if (!support.window_capture()) return Error("the X server lacks Composite or Damage");
  auto frame = root_child_of(display, client);
  if (!frame) return Error("the window to capture is gone");
  auto impl = std::make_unique<Impl>(display);
  impl->client = static_cast<Window>(client);
  impl->frame = static_cast<Window>(*frame);
  int ev = 0, err = 0;
  XDamageQueryExtension(impl->dpy, &ev, &err);
  impl->damage_event = ev + XDamageNotify;
  XCompositeRedirectWindow(impl->dpy, impl->frame, CompositeRedirectAutomatic);
  impl->damage = XDamageCreate(impl->dpy, impl->frame, XDamageReportNonEmpty);
  damage_hub().add(impl->dpy, impl->damage);
  XSync(impl->dpy, False);
  if (!window_rect(display, *frame)) return Error("the window to capture is not shown");
  return WindowFeed(std::move(impl));
}

WindowFeed::WindowFeed(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WindowFeed::WindowFeed(WindowFeed&&) noexcept = default;
WindowFeed::~WindowFeed() = default;

WindowId WindowFeed::client() const { return impl_->client; }
WindowId WindowFeed::captured() const { return impl_->frame; }

bool WindowFeed::take_damage() {
  return damage_hub().take(impl_->dpy, impl_->damage_event, impl_->damage);
}

Result<void> WindowFeed::read(std::vector<std::uint8_t>& out, Rect& rect) {
  auto where = window_rect(*impl_->display, impl_->frame);
  if (!where) return Error("the captured window is closed or hidden");
  const auto w = static_cast<std::uint32_t>(where->right - where->left);
  const auto h = static_cast<std::uint32_t>(where->bottom - where->top);
  if (!impl_->pixmap || w != impl_->pixmap_width || h != impl_->pixmap_height) {
    impl_->free_pixmap();
    impl_->pixmap = XCompositeNameWindowPixmap(impl_->dpy, impl_->frame);
    impl_->pixmap_width = w;
    impl_->pixmap_height = h;
  }
  auto ok = impl_->reader.read(impl_->pixmap, 0, 0, w, h, out);
  if (!ok) {
    // A pixmap named before a resize or a remap is stale: name it again next time.
    impl_->free_pixmap();
    return ok;
  }
  rect = *where;
  return {};
}

}  // namespace common::x11
