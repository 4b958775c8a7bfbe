// The text of the field under a click, read through AT-SPI2 on a thread of its
// own. There are no native window handles in the accessibility tree, so an
// element belongs to a window when its frame has the window's process id and
// the window's on-screen rectangle; an element that cannot be shown to belong
// to the target window is never read.
#include "platform/text_sync.hpp"

#include <X11/X.h>
#include <X11/Xatom.h>
#include <atspi/atspi.h>
#include <pthread.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "common/core/glib.hpp"
#include "common/core/log.hpp"
#include "common/core/text.hpp"
#include "common/x11/properties.hpp"
#include "common/x11/x11.hpp"
#include "platform/prompt_input.hpp"

namespace tandry_platform {

bool is_terminal_name(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kWords = {
      "term", "console", "cascadia", "windowsterminal", "mintty", "alacritty", "wezterm", "kitty", "cmd", "powershell"};
  const std::string lowered = common::text::ascii_lower(name);
  for (auto word : kWords)
    if (lowered.find(word) != std::string::npos) return true;
  return false;
}

TextSyncInfo text_sync_info(std::string text, bool is_password) {
  TextSyncInfo info;
  info.is_password = is_password;
  info.is_multi_line = text.find_first_of("\r\n") != std::string::npos;
  info.append_only = info.is_multi_line && text.size() >= 1025;
  info.text = std::move(text);
  return info;
}

// ---- the accessibility thread ------------------------------------------------

namespace {

class AccessibilityThread {
public:
  static AccessibilityThread& get() {
    static AccessibilityThread instance;
    return instance;
  }

  // Accessibility thread only, once the first job has started: whether at-spi reached its bus.
  bool bus_up() const { return bus_up_; }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

private:
  AccessibilityThread() : thread_([this] { run(); }) {}
  ~AccessibilityThread() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  void run() {
    pthread_setname_np(pthread_self(), "accessibility");
    bool ready = false;
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (stop_) break;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      if (!ready) {
        // Once, on this thread; later calls only return "already". Without its bus (2) at-spi
        // stays without one, and any further call into it ends the process (libatspi's g_error
        // "Couldn't connect to accessibility bus"): the jobs then find nothing.
        bus_up_ = atspi_init() != 2;
        if (bus_up_) atspi_set_timeout(800, 3000);
        ready = true;
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  bool bus_up_ = false;
  std::thread thread_;
};

}  // namespace

bool on_accessibility_thread(std::function<void()> job, std::chrono::milliseconds limit) {
  struct Done {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  AccessibilityThread::get().post([job = std::move(job), done] {
    if (AccessibilityThread::get().bus_up()) job();
    std::lock_guard lock(done->m);
    done->done = true;
    done->cv.notify_all();
  });
  std::unique_lock lock(done->m);
  return done->cv.wait_for(lock, limit, [&] { return done->done; });
}

// ---- the probe (runs on the accessibility thread) ---------------------------

}  // namespace tandry_platform

// Plain structs of g_malloc that at-spi hands over.
template <> struct common::glib::Release<AtspiRect> : common::glib::Freed<AtspiRect> {};
template <> struct common::glib::Release<AtspiRange> : common::glib::Freed<AtspiRange> {};

namespace tandry_platform {
namespace {

using Element = common::glib::Ptr<AtspiAccessible>;
using ClearError = common::glib::ErrorSlot;

Element ref(AtspiAccessible* a) { return common::glib::ref(a); }

std::string take_text(gchar* s) {
  const common::glib::Ptr<gchar> owned(s);
  return s ? s : "";
}

struct Rect {
  std::int32_t x = 0, y = 0, w = 0, h = 0;
  bool contains(std::int32_t px, std::int32_t py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};

std::optional<Rect> extents(AtspiAccessible* a) {
  common::glib::Ptr<AtspiComponent> component(atspi_accessible_get_component_iface(a));
  if (!component) return std::nullopt;
  ClearError err;
  common::glib::Ptr<AtspiRect> r(atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, err.out()));
  if (!r || err.failed()) return std::nullopt;
  return Rect{r->x, r->y, r->width, r->height};
}

AtspiRole role_of(AtspiAccessible* a) {
  ClearError err;
  const AtspiRole role = atspi_accessible_get_role(a, err.out());
  return err.failed() ? ATSPI_ROLE_INVALID : role;
}

bool has_state(AtspiAccessible* a, AtspiStateType state) {
  common::glib::Ptr<AtspiStateSet> set(atspi_accessible_get_state_set(a));
  return set && atspi_state_set_contains(set.get(), state);
}

Element parent_of(AtspiAccessible* a) {
  ClearError err;
  Element p(atspi_accessible_get_parent(a, err.out()));
  return err.failed() ? nullptr : std::move(p);
}

// What is known of the X window a probe is about.
struct WindowInfo {
  std::uint32_t pid = 0;
  Rect rect;   // the client area
  Rect frame;  // with the window manager's decoration (toolkits report either)
};

bool same_rect(const Rect& a, const Rect& b) {
  return std::abs(a.x - b.x) <= 2 && std::abs(a.y - b.y) <= 2 && std::abs(a.w - b.w) <= 2 && std::abs(a.h - b.h) <= 2;
}

class Probe {
public:
  Probe(const TextSyncSettings& settings) : settings_(settings), end_(std::chrono::steady_clock::now() + settings.deadline) {}

  bool out_of_time() const { return std::chrono::steady_clock::now() >= end_; }

  // The top-level frame of window `w`: an application with its pid holding a
  // frame of its rectangle.
  Element frame_of(const WindowInfo& w) {
    if (w.pid == 0) return nullptr;
    Element desktop(atspi_get_desktop(0));
    if (!desktop) return nullptr;
    ClearError err;
    const gint apps = atspi_accessible_get_child_count(desktop.get(), err.out());
    for (gint i = 0; i < apps && !out_of_time(); ++i) {
      Element app(atspi_accessible_get_child_at_index(desktop.get(), i, err.out()));
      if (!app) continue;
      if (atspi_accessible_get_process_id(app.get(), err.out()) != w.pid || err.failed()) continue;
      const gint frames = atspi_accessible_get_child_count(app.get(), err.out());
      for (gint k = 0; k < frames; ++k) {
        Element frame(atspi_accessible_get_child_at_index(app.get(), k, err.out()));
        if (!frame) continue;
        const auto r = extents(frame.get());
        if (r && (same_rect(*r, w.frame) || same_rect(*r, w.rect))) return frame;
      }
    }
    return nullptr;
  }

  // Walks down from `frame` to the deepest element at the point.
  Element element_at(Element frame, std::int32_t x, std::int32_t y) {
    Element current = std::move(frame);
    for (int depth = 0; depth < 64 && !out_of_time(); ++depth) {
      common::glib::Ptr<AtspiComponent> component(atspi_accessible_get_component_iface(current.get()));
      if (!component) break;
      ClearError err;
      Element child(atspi_component_get_accessible_at_point(component.get(), x, y, ATSPI_COORD_TYPE_SCREEN, err.out()));
      if (!child || err.failed() || child.get() == current.get()) break;
      current = std::move(child);
    }
    return current;
  }

  // The focused element inside `frame` (a bounded search).
  Element focused_in(AtspiAccessible* frame) {
    Element found;
    std::size_t seen = 0;
    walk(frame, seen, [&](AtspiAccessible* a) {
      if (has_state(a, ATSPI_STATE_FOCUSED)) {
        found = ref(a);
        return true;
      }
      return false;
    });
    return found;
  }

  // Fails closed: an element belongs to the target only when its frame is the
  // target's frame (same process, same rectangle).
  bool in_target(AtspiAccessible* element, bool has_window, const WindowInfo& target) {
    if (!has_window) return true;
    ClearError err;
    const guint pid = atspi_accessible_get_process_id(element, err.out());
    if (err.failed() || pid != target.pid || target.pid == 0) return false;
    Element current = ref(element);
    for (int depth = 0; depth < 64 && current; ++depth) {
      Element parent = parent_of(current.get());
      if (!parent) return false;
      if (role_of(parent.get()) == ATSPI_ROLE_APPLICATION) {
        const auto r = extents(current.get());
        return r && (same_rect(*r, target.frame) || same_rect(*r, target.rect));
      }
      current = std::move(parent);
    }
    return false;
  }

  std::optional<TextSyncInfo> find_text(AtspiAccessible* start) {
    if (auto t = read(start)) return t;
    std::optional<TextSyncInfo> found;
    walk(start, descendants_seen_, [&](AtspiAccessible* a) {
      if (a == start) return false;
      found = read(a);
      return found.has_value();
    });
    if (found) return found;
    Element current = ref(start);
    for (int i = 0; i < 5 && !out_of_time(); ++i) {
      Element parent = parent_of(current.get());
      if (!parent || role_of(parent.get()) == ATSPI_ROLE_APPLICATION) break;
      if (auto t = read(parent.get())) return t;
      current = std::move(parent);
    }
    return std::nullopt;
  }

private:
  // Depth-first, in child order, under the element cap and the deadline.
  template <class Visit>
  bool walk(AtspiAccessible* a, std::size_t& seen, Visit&& visit) {
    if (out_of_time() || seen >= settings_.max_descendants) return false;
    ++seen;
    if (visit(a)) return true;
    ClearError err;
    const gint count = atspi_accessible_get_child_count(a, err.out());
    for (gint i = 0; i < count && !err.failed(); ++i) {
      Element child(atspi_accessible_get_child_at_index(a, i, err.out()));
      if (child && walk(child.get(), seen, visit)) return true;
      if (out_of_time() || seen >= settings_.max_descendants) return false;
    }
    return false;
  }

  bool is_terminal_element(AtspiAccessible* a) {
    if (role_of(a) == ATSPI_ROLE_TERMINAL) return true;
    ClearError err;
    if (is_terminal_name(take_text(atspi_accessible_get_accessible_id(a, err.out())))) return true;
    return is_terminal_name(take_text(atspi_accessible_get_name(a, err.out())));
  }

  bool in_terminal(AtspiAccessible* element) {
    if (is_terminal_element(element)) return true;
    Element current = ref(element);
    for (int i = 0; i < 5; ++i) {
      Element parent = parent_of(current.get());
      if (!parent) return false;
      if (role_of(parent.get()) == ATSPI_ROLE_APPLICATION) return false;
      if (is_terminal_element(parent.get())) return true;
      current = std::move(parent);
    }
    return false;
  }

  static bool is_text_field_role(AtspiRole role) {
    switch (role) {
      case ATSPI_ROLE_TEXT:
      case ATSPI_ROLE_ENTRY:
      case ATSPI_ROLE_PASSWORD_TEXT:
      case ATSPI_ROLE_TERMINAL:
      case ATSPI_ROLE_DOCUMENT_TEXT:
      case ATSPI_ROLE_DOCUMENT_FRAME:
      case ATSPI_ROLE_DOCUMENT_WEB:
      case ATSPI_ROLE_PARAGRAPH:
      case ATSPI_ROLE_EDITBAR:
        return true;
      default:
        return false;
    }
  }

  // The text of one element, or none when it holds no field text.
  std::optional<TextSyncInfo> read(AtspiAccessible* a) {
    if (out_of_time()) return std::nullopt;
    const AtspiRole role = role_of(a);
    if (role == ATSPI_ROLE_PASSWORD_TEXT) return text_sync_info("", true);
    common::glib::Ptr<AtspiText> text(atspi_accessible_get_text_iface(a));
    if (!text) return std::nullopt;
    const bool editable = has_state(a, ATSPI_STATE_EDITABLE);
    if (!editable && !is_text_field_role(role)) return std::nullopt;  // labels and the like
    ClearError err;
    const gint count = atspi_text_get_character_count(text.get(), err.out());
    if (err.failed()) return std::nullopt;
    const bool terminal = in_terminal(a);
    if (!terminal) {
      // An editable field gives its whole value; other text its first 4,096 characters.
      const gint end = editable ? count : std::min<gint>(count, 4096);
      std::string value = take_text(atspi_text_get_text(text.get(), 0, end, err.out()));
      if (err.failed()) return std::nullopt;
      return text_sync_info(std::move(value));
    }
    const gint selections = atspi_text_get_n_selections(text.get(), err.out());
    if (!err.failed() && selections > 0) {
      common::glib::Ptr<AtspiRange> range(atspi_text_get_selection(text.get(), 0, err.out()));
      if (range && !err.failed() && range->end_offset > range->start_offset) {
        const gint end = std::min<gint>(range->end_offset, range->start_offset + 2048);
        std::string selected = take_text(atspi_text_get_text(text.get(), range->start_offset, end, err.out()));
        if (!err.failed() && !selected.empty()) return text_sync_info(std::move(selected));
      }
    }
    // Only the tail of a long scroll-back: the prompt is at the bottom.
    const gint tail = static_cast<gint>(std::min<std::size_t>(settings_.terminal_tail_chars, 1 << 30));
    const gint start = count > tail ? count - tail : 0;
    std::string document = take_text(atspi_text_get_text(text.get(), start, count, err.out()));
    if (err.failed()) return TextSyncInfo{};
    auto prompt = extract_prompt_input(document);
    TextSyncInfo info;
    info.text = std::move(prompt.text);
    info.is_multi_line = prompt.is_multi_line;
    info.append_only = info.is_multi_line && info.text.size() >= 1025;
    return info;
  }

  TextSyncSettings settings_;
  std::chrono::steady_clock::time_point end_;
  std::size_t descendants_seen_ = 0;
};

// What X tells of the windows the probe needs: the window at the point, the
// target and the active one.
struct Windows {
  std::optional<WindowInfo> at_point, target, active;
};

std::optional<WindowInfo> info_of(const common::x11::TopLevelWindow& w) {
  if (w.pid == 0) return std::nullopt;
  const auto& g = w.geometry;
  const auto& f = w.frame.value_or(w.geometry);
  return WindowInfo{w.pid, Rect{g.left, g.top, g.right - g.left, g.bottom - g.top},
                    Rect{f.left, f.top, f.right - f.left, f.bottom - f.top}};
}

Windows read_windows(std::int32_t x, std::int32_t y, bool has_window, std::uint64_t target) {
  Windows out;
  auto display = common::x11::Display::open();
  if (!display) return out;
  for (const auto& w : display->top_level_windows()) {
    if (!w.viewable || w.override_redirect) continue;
    const auto& f = w.frame.value_or(w.geometry);
    if (x >= f.left && x < f.right && y >= f.top && y < f.bottom) {
      const auto& g = w.geometry;
      if (x >= g.left && x < g.right && y >= g.top && y < g.bottom) out.at_point = info_of(w);
      break;  // the topmost window there decides
    }
  }
  if (has_window && target != 0)
    if (auto w = display->describe(target)) out.target = info_of(*w);
  // The active window, as the window manager says: the keyboard focus is in it.
  const auto active = common::x11::read_property(*display, display->root(),
                                                common::x11::atom(*display, "_NET_ACTIVE_WINDOW"),
                                                {.type = XA_WINDOW, .max_bytes = 4});
  if (active && active->format == 32 && active->items.size() == 1 && active->items[0] != 0)
    if (auto w = display->describe(active->items[0])) out.active = info_of(*w);
  return out;
}

}  // namespace

std::optional<TextSyncInfo> discover_text_sync(std::int32_t x, std::int32_t y, bool has_window, std::uint64_t target,
                                               const TextSyncSettings& settings) {
  const Windows windows = read_windows(x, y, has_window, target);
  auto result = std::make_shared<std::optional<TextSyncInfo>>();
  auto mutex = std::make_shared<std::mutex>();
  const bool finished = on_accessibility_thread(
      [=] {
        Probe probe(settings);
        const WindowInfo no_target;
        const WindowInfo& target_info = windows.target.value_or(no_target);
        std::optional<TextSyncInfo> found;
        // 1. The element under the point, when it belongs to the target.
        if (windows.at_point) {
          if (Element frame = probe.frame_of(*windows.at_point)) {
            Element element = probe.element_at(std::move(frame), x, y);
            if (element && probe.in_target(element.get(), has_window, target_info)) found = probe.find_text(element.get());
          }
        }
        // 2. The target window itself.
        if (!found && has_window && windows.target) {
          if (Element frame = probe.frame_of(*windows.target)) found = probe.find_text(frame.get());
        }
        // 3. The element with the keyboard focus, when it belongs to the target.
        if (!found && windows.active) {
          if (Element frame = probe.frame_of(*windows.active)) {
            Element element = probe.focused_in(frame.get());
            if (element && probe.in_target(element.get(), has_window, target_info)) found = probe.find_text(element.get());
          }
        }
        std::lock_guard lock(*mutex);
        *result = std::move(found);
      },
      settings.deadline + std::chrono::milliseconds(500));
  std::optional<TextSyncInfo> out;
  if (finished) {
    std::lock_guard lock(*mutex);
    out = *result;
  }
  if (auto logger = common::log::logger(common::log::kPlatform)) {
    // The field's text is never logged: its length and flags only.
    if (out)
      logger->debug("Text sync found a field length={} password={} multi_line={}", out->text.size(), out->is_password,
                    out->is_multi_line);
    else
      logger->debug("Text sync found no field");
  }
  return out;
}

}  // namespace tandry_platform
