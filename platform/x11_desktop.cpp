// The listing's view of an X11 desktop managed by an EWMH window manager.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <fstream>

#include "common/core/text.hpp"
#include "common/x11/window_control.hpp"
#include "common/x11/x11.hpp"
#include "platform/capture_sources.hpp"
#include "platform/focus.hpp"

namespace tandry_platform {
namespace {

using common::x11::TopLevelWindow;
using common::x11::WindowType;
using common::x11::WmState;

constexpr std::uint32_t kAllDesktops = 0xffffffffu;

bool is_tool_type(WindowType t) {
  switch (t) {
    case WindowType::Normal:
    case WindowType::Dialog:
    case WindowType::Other:
      return false;
    default:
      return true;
  }
}

Rect rect_of(const common::x11::Rect& r) { return {r.left, r.top, r.right, r.bottom}; }

WindowFacts facts_of(const TopLevelWindow& w, std::optional<std::uint32_t> current_desktop) {
  WindowFacts f;
  f.handle = w.id;
  // Withdrawn windows are the hidden ones; a minimised window still counts as shown.
  const bool managed = w.wm_state == WmState::Normal || w.wm_state == WmState::Iconic;
  f.visible = w.viewable || managed;
  f.minimised = w.wm_state == WmState::Iconic || w.state_hidden;
  f.cloaked = current_desktop && w.desktop && *w.desktop != kAllDesktops && *w.desktop != *current_desktop;
  if (w.class_name && !w.class_name->empty()) f.class_name = w.class_name;
  else if (w.instance_name && !w.instance_name->empty()) f.class_name = w.instance_name;
  const WindowType type = !w.types.empty() ? w.types.front() : WindowType::Normal;  // untyped means normal
  f.tool_window = is_tool_type(type) || w.state_skip_taskbar;
  f.app_window = std::find(w.types.begin(), w.types.end(), WindowType::Normal) != w.types.end();
  f.popup = w.override_redirect;
  f.overlapped = !w.override_redirect && (type == WindowType::Normal || type == WindowType::Dialog);
  f.no_activate = w.override_redirect || !w.accepts_focus;
  f.has_owner = w.transient_for.has_value();
  f.owner = w.transient_for.value_or(0);
  f.has_child = w.has_children;
  f.title = w.title;
  const Rect outer = rect_of(w.frame.value_or(w.geometry));
  f.frame_bounds = outer;
  f.window_rect = outer;
  f.normal_position = outer;  // X keeps a minimised window's geometry
  f.pid = w.pid;
  return f;
}

class X11Desktop final : public DesktopControl {
public:
  explicit X11Desktop(std::optional<common::x11::Display> display) : display_(std::move(display)) {}

  std::pair<std::int32_t, std::int32_t> primary_screen_size() override {
    if (!display_) return {0, 0};
    auto [w, h] = common::x11::primary_output_size(*display_);
    return {static_cast<std::int32_t>(std::min<std::uint32_t>(w, INT32_MAX)),
            static_cast<std::int32_t>(std::min<std::uint32_t>(h, INT32_MAX))};
  }

  std::vector<WindowFacts> top_level_windows() override {
    std::vector<WindowFacts> out;
    if (!display_) return out;
    const auto current = display_->current_desktop();
    for (const auto& w : display_->top_level_windows()) out.push_back(facts_of(w, current));
    return out;
  }

  // X11 has no message-only windows.
  std::vector<MessageWindow> message_windows() override { return {}; }

  ProcessImage process_image(std::uint32_t pid) override { return tandry_platform::process_image(pid); }

  std::optional<WindowFacts> window(std::uint64_t handle) override {
    if (!display_) return std::nullopt;
    auto w = display_->describe(handle);
    if (!w) return std::nullopt;
    return facts_of(*w, display_->current_desktop());
  }

  std::uint64_t root_of(std::uint64_t handle) override {
    if (!display_) return 0;
    return display_->top_level_of(handle).value_or(0);
  }

  std::optional<std::uint64_t> foreground() override {
    if (!display_) return std::nullopt;
    return common::x11::active_window(*display_);
  }
  bool maximised(std::uint64_t handle) override { return display_ && common::x11::is_maximised(*display_, handle); }
  bool can_maximise(std::uint64_t handle) override {
    return display_ && common::x11::can_maximise(*display_, handle);
  }
  void show(std::uint64_t handle) override {
    if (!display_) return;
    common::x11::map_and_raise(*display_, handle);
    common::x11::sync(*display_);
  }
  // The manager de-iconifies a window it is asked to activate.
  void restore(std::uint64_t handle) override {
    if (display_) common::x11::activate(*display_, handle);
  }
  void maximise(std::uint64_t handle) override {
    if (display_) common::x11::maximise(*display_, handle);
  }
  void bring_to_front(std::uint64_t handle) override {
    if (!display_) return;
    common::x11::activate(*display_, handle);
    common::x11::sync(*display_);
  }

private:
  std::optional<common::x11::Display> display_;
};

}  // namespace

ProcessImage process_image(std::uint32_t pid) {
  ProcessImage image;
  if (pid == 0) return image;
  const std::string base = "/proc/" + std::to_string(pid);
  std::array<char, PATH_MAX> buf{};
  const ssize_t n = ::readlink((base + "/exe").c_str(), buf.data(), buf.size() - 1);
  if (n > 0) {
    std::string path = common::text::decode_utf8_lossy(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    const auto slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    image.path = std::move(path);
    if (!name.empty()) image.name = std::move(name);
  }
  if (!image.name) {
    std::ifstream comm(base + "/comm");
    std::string name;
    if (comm && std::getline(comm, name) && !name.empty()) image.name = common::text::decode_utf8_lossy(name);
  }
  return image;
}

std::unique_ptr<DesktopControl> system_desktop_control() {
  auto display = common::x11::Display::open();
  if (!display.ok()) return std::make_unique<X11Desktop>(std::nullopt);
  return std::make_unique<X11Desktop>(std::move(display).value());
}

std::unique_ptr<Desktop> system_desktop() { return system_desktop_control(); }

}  // namespace tandry_platform
