// The capture backend over X11: shared-memory reads of the root with a damage
// watch for the screen, Composite pixmaps with Damage for windows, XGetImage
// for the fallback capture.
#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "common/x11/capture.hpp"
#include "common/x11/window_control.hpp"
#include "media/frame_capture.hpp"

namespace media {
namespace {

using common::x11::Display;
using common::x11::WindowType;

// How long a restored window is given to be mapped again. The window manager maps
// it in its own time; on a loaded machine that has been seen to take over half a
// second, and the wait ends as soon as the window shows.
constexpr std::chrono::milliseconds kRestoreWait{2000};

class ScreenSession final : public CaptureSession {
public:
  ScreenSession(const Display& display, common::x11::DamageWatch watch)
      : display_(display), reader_(display), watch_(std::move(watch)) {}

  common::Result<SessionRead> read(std::chrono::milliseconds, std::span<const std::uint8_t>& out,
                                   std::uint32_t& width, std::uint32_t& height) override {
    const bool damaged = watch_.take();
    const auto [w, h] = display_.screen_size();
    if (!first_ && !damaged && w == width && h == height) return SessionRead::Unchanged;
    // The shared image itself, no copy: the converter reads it straight away.
    auto view = reader_.view(display_.root(), 0, 0, w, h);
    if (!view) return view.error();
    out = *view;
    first_ = false;
    width = w;
    height = h;
    return SessionRead::NewFrame;
  }

private:
  const Display& display_;
  common::x11::ShmReader reader_;
  common::x11::DamageWatch watch_;
  bool first_ = true;
};

class WindowSession final : public CaptureSession {
public:
  WindowSession(const Display& display, common::x11::WindowFeed feed)
      : display_(display), feed_(std::move(feed)) {}

  common::Result<SessionRead> read(std::chrono::milliseconds, std::span<const std::uint8_t>& out,
                                   std::uint32_t& width, std::uint32_t& height) override {
    const bool damaged = feed_.take_damage();
    if (!first_ && !damaged) {
      // Still there and the same size: nothing new.
      auto rect = common::x11::window_rect(display_, feed_.captured());
      if (!rect) return common::Error("the captured window is closed or hidden");
      placement_ = *rect;
      if (static_cast<std::uint32_t>(rect->right - rect->left) == width &&
          static_cast<std::uint32_t>(rect->bottom - rect->top) == height)
        return SessionRead::Unchanged;
    }
    common::x11::Rect rect;
    if (auto ok = feed_.read(buffer_, rect); !ok) return ok.error();
    first_ = false;
    placement_ = rect;
    out = buffer_;
    width = static_cast<std::uint32_t>(rect.right - rect.left);
    height = static_cast<std::uint32_t>(rect.bottom - rect.top);
    return SessionRead::NewFrame;
  }

  void request_redraw() override { common::x11::request_redraw(display_, feed_.client()); }
  std::optional<Rect> placement() const override { return placement_; }

private:
  const Display& display_;
  common::x11::WindowFeed feed_;
  std::vector<std::uint8_t> buffer_;
  std::optional<Rect> placement_;
  bool first_ = true;
};

bool popup_type(const common::x11::TopLevelWindow& w) {
  if (w.override_redirect) return true;
  for (auto t : w.types) {
    switch (t) {
      case WindowType::Menu:
      case WindowType::DropdownMenu:
      case WindowType::PopupMenu:
      case WindowType::Tooltip:
      case WindowType::Utility:
      case WindowType::Combo:
        return true;
      default:
        break;
    }
  }
  return false;
}

class X11Backend final : public CaptureBackend {
public:
  common::Result<std::unique_ptr<CaptureSession>> start_session(const VideoTarget& target) override {
    auto display = open(target);
    if (!display) return display.error();
    const auto support = common::x11::capture_support(**display);
    if (target.is_screen) {
      if (!support.shm || !support.damage) return common::Error("the X server lacks MIT-SHM or Damage");
      auto watch = common::x11::DamageWatch::open(**display, (*display)->root());
      if (!watch) return watch.error();
      return std::unique_ptr<CaptureSession>(std::make_unique<ScreenSession>(**display, std::move(*watch)));
    }
    if (!support.shm) return common::Error("the X server lacks MIT-SHM");
    auto feed = common::x11::WindowFeed::open(**display, target.window);
    if (!feed) return feed.error();
    return std::unique_ptr<CaptureSession>(std::make_unique<WindowSession>(**display, std::move(*feed)));
  }

  void prepare_window(const VideoTarget& target) override {
    auto display = open(target);
    if (!display) return;
    Display& d = *display_;
    const auto state = common::x11::client_state(d, target.window);
    if (!state.managed) return;  // withdrawn, gone, or no window manager to ask
    if (state.iconic) {
      // De-iconify through the window manager, and give it a moment to map the
      // window so that this very capture can start a session on it.
      common::x11::activate(d, target.window);
      const auto deadline = std::chrono::steady_clock::now() + kRestoreWait;
      while (std::chrono::steady_clock::now() < deadline) {
        if (!common::x11::client_state(d, target.window).iconic && common::x11::window_rect(d, target.window))
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (common::x11::can_maximise(d, target.window) && !common::x11::is_maximised(d, target.window))
      common::x11::maximise(d, target.window);
  }

  common::Result<std::unique_ptr<CaptureSession>> start_popup_session(const VideoTarget& owner,
                                                                      const PopupWindow& popup) override {
    // The pop-up's own redirected pixmap with its own damage watch, on the owner's connection.
    auto display = open(owner);
    if (!display) return display.error();
    if (!common::x11::capture_support(**display).shm) return common::Error("the X server lacks MIT-SHM");
    auto feed = common::x11::WindowFeed::open(**display, popup.id);
    if (!feed) return feed.error();
    return std::unique_ptr<CaptureSession>(std::make_unique<WindowSession>(**display, std::move(*feed)));
  }

  common::Result<void> fallback_capture(const VideoTarget& target, std::vector<std::uint8_t>& out,
                                        std::uint32_t& width, std::uint32_t& height,
                                        Rect& where) override {
    auto display = open(target);
    if (!display) return display.error();
    const Display& d = **display;
    if (target.is_screen) {
      const auto [w, h] = d.screen_size();
      width = std::max(w, 2u);
      height = std::max(h, 2u);
      where = Rect{0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
      return common::x11::get_image(d, d.root(), 0, 0, width, height, out);
    }
    const auto frame = common::x11::root_child_of(d, target.window);
    const auto rect = frame ? common::x11::window_rect(d, *frame) : std::nullopt;
    if (!rect || rect->right - rect->left < 2 || rect->bottom - rect->top < 2)
      return common::Error("the target window is closed or its size cannot be read");
    width = static_cast<std::uint32_t>(rect->right - rect->left);
    height = static_cast<std::uint32_t>(rect->bottom - rect->top);
    where = *rect;
    // The window's own picture first (its off-screen pixmap when it is redirected),
    // then what the screen shows there when that is black or refused.
    auto own = common::x11::get_image(d, *frame, 0, 0, width, height, out);
    if (!own || is_black(out)) {
      common::x11::request_redraw(d, target.window);
      if (auto ok = common::x11::get_image(d, d.root(), rect->left, rect->top, width, height, out); !ok)
        return ok;
    }
    if (auto info = d.describe(target.window); info && info->frame) {
      if (crop_to_visible(out, width, height, *rect, *info->frame))
        where = *info->frame;
    }
    return {};
  }

  std::optional<Rect> owner_rect(const VideoTarget& target) override {
    auto display = open(target);
    if (!display) return std::nullopt;
    const auto frame = common::x11::root_child_of(**display, target.window);
    if (!frame) return std::nullopt;
    auto rect = common::x11::window_rect(**display, *frame);
    if (!rect || rect->right <= rect->left || rect->bottom <= rect->top) return std::nullopt;
    return rect;
  }

  std::vector<PopupWindow> popups(const VideoTarget& target, const Rect& owner) override {
    std::vector<PopupWindow> out;
    auto display = open(target);
    if (!display) return out;
    std::optional<std::uint32_t> pid = target.pid;
    if (!pid) {
      if (auto info = (*display)->describe(target.window); info && info->pid != 0) pid = info->pid;
    }
    for (const auto& w : (*display)->top_level_windows()) {
      if (w.id == target.window || !w.viewable || !popup_type(w)) continue;
      const bool owned = (w.transient_for && *w.transient_for == target.window) ||
                         (pid && w.pid == *pid);
      if (!owned) continue;
      const Rect& r = w.geometry;
      if (r.right <= r.left || r.bottom <= r.top) continue;
      if (!(r.left < owner.right && r.right > owner.left && r.top < owner.bottom && r.bottom > owner.top))
        continue;
      out.push_back({w.id, r});
      if (out.size() >= kMaxPopups) break;
    }
    return out;
  }

  common::Result<void> read_popup(const PopupWindow& popup, std::vector<std::uint8_t>& out) override {
    if (!display_) return common::Error("no display");
    return common::x11::get_image(*display_, popup.id, 0, 0,
                                  static_cast<std::uint32_t>(popup.rect.right - popup.rect.left),
                                  static_cast<std::uint32_t>(popup.rect.bottom - popup.rect.top), out);
  }

private:
  common::Result<const Display*> open(const VideoTarget& target) {
    if (display_ && display_name_ == target.display) return &*display_;
    auto display = Display::open(target.display);
    if (!display) return display.error();
    display_.emplace(std::move(*display));
    display_name_ = target.display;
    return &*display_;
  }

  std::optional<Display> display_;
  std::string display_name_;
};

}  // namespace

std::unique_ptr<CaptureBackend> make_x11_backend() { return std::make_unique<X11Backend>(); }

}  // namespace media
