#include "platform/capture_sources.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "common/core/text.hpp"
#include "platform/window_token.hpp"

namespace tandry_platform {
namespace {

constexpr std::array<std::string_view, 5> kTrayIconClasses = {
    "taotraywindow", "tray_icon_window", "qsystemtrayiconsys", "notifyiconhostwindow", "chrome_statustraywindow"};

constexpr std::array<std::string_view, 28> kSystemExecutables = {
    "dwm.exe", "csrss.exe", "sihost.exe", "ctfmon.exe", "tabtip.exe", "svchost.exe", "conhost.exe",
    "dllhost.exe", "rdpclip.exe", "logonui.exe", "explorer.exe", "winlogon.exe", "taskhostw.exe",
    "searchhost.exe", "fontdrvhost.exe", "widgetboard.exe", "runtimebroker.exe", "textinputhost.exe",
    "widgetservice.exe", "useroobebroker.exe", "chxsmartscreen.exe", "rtkauduservice64.exe",
    "crossdeviceresume.exe", "shellexperiencehost.exe", "phoneexperiencehost.exe",
    "applicationframehost.exe", "securityhealthsystray.exe", "startmenuexperiencehost.exe"};

constexpr std::array<std::string_view, 13> kHiddenExcludedTitles = {
    "nvsvc", "default ime", "msctfime ui", "battery meter", "hidden window", "network flyout", "systemtray_main",
    "cicerouiwndframe", "desktopwindowxamlsource", "dwm notification window", "systemresourcenotifywindow",
    "mediacontextnotificationwindow", "windows push notifications platform"};

constexpr std::array<std::string_view, 18> kHiddenExcludedClasses = {
    "ime", "workerw", "progman", "ddemlmon", "ddemlevent", "msctfime ui", "shell_traywnd", "systemtray_main",
    "cicerouiwndframe", "foregroundstaging", "olemainthreadwndclass", "gdi+ hook window class",
    "dummydwmlistenerwindow", "applicationframewindow", "notifyiconoverflowwindow", "windows.ui.core.corewindow",
    "chrome_system_message_window", "mediacontextnotificationwindow"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view value) {
  return std::find(table.begin(), table.end(), value) != table.end();
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::int64_t width_of(const Rect& r) { return std::int64_t{r.right} - r.left; }
std::int64_t height_of(const Rect& r) { return std::int64_t{r.bottom} - r.top; }
std::uint64_t area_of(const Rect& r) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, width_of(r))) *
         static_cast<std::uint64_t>(std::max<std::int64_t>(0, height_of(r)));
}

WindowBounds to_bounds(const Rect& r) {
  auto clamp = [](std::int64_t v) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, std::int64_t{UINT32_MAX}));
  };
  return {r.left, r.top, clamp(width_of(r)), clamp(height_of(r))};
}

constexpr Rect kTrayPlaceholder{100, 100, 1380, 900};  // x 100, y 100, 1280 x 800

struct HiddenCandidate {
  CaptureTarget target;
  std::uint64_t area = 0;
  int rank = 0;
  std::uint32_t pid = 0;
};

CaptureTarget window_source(std::uint64_t handle, std::string name, const std::optional<std::string>& executable,
                            std::uint32_t pid, const Rect& rect) {
  CaptureTarget t;
  t.id = "window:" + std::to_string(handle) + ":0";
  t.name = std::move(name);
  t.app_name = executable;
  t.app_icon = "";
  t.bounds = to_bounds(rect);
  t.bounds_source = "window";
  t.executable = executable;
  if (pid != 0) t.pid = pid;
  t.hwnd = handle;
  t.resume_token = window_token::encode(
      {.kind = "window", .id = t.id, .title = t.name, .app_name = executable, .executable_name = executable, .pid = t.pid});
  return t;
}

int rank_of(const WindowFacts& w, bool tray_related) {
  if (tray_related) return 1;
  if (w.app_window) return w.has_child ? 4 : 3;
  if (w.has_child) return w.overlapped ? 4 : 3;
  return w.overlapped ? 3 : 2;
}

struct Listing {
  std::vector<CaptureTarget> visible;
  std::set<std::uint32_t> visible_pids;
  std::vector<HiddenCandidate> hidden;
};

void visit(Desktop& desktop, const WindowFacts& w, Listing& out) {
  const bool visible = w.visible;
  if (w.cloaked) return;
  if (!w.class_name || w.class_name->empty()) return;
  const std::string& cls = *w.class_name;
  const bool tray_icon = is_tray_icon_class(cls);
  const bool tray_related = is_tray_related_class(cls);
  if (visible) {
    if (w.tool_window || tray_related) return;
  } else {
    const std::string norm = normalize(cls);
    if (norm.empty() || is_hidden_excluded_class(norm)) return;
    if (!tray_icon) {
      if (w.child || w.disabled) return;
      if (!w.app_window) {
        const bool shaped = w.popup || w.overlapped;
        if (!shaped || w.no_activate || w.tool_window || w.has_owner) return;
      }
    }
  }
  const std::string title(common::text::trim(w.title));
  if (!(!visible && tray_icon) && is_excluded_title(title, visible)) return;

  Rect rect{};
  if (visible && !w.minimised) {
    if (w.frame_bounds) rect = *w.frame_bounds;
    else if (w.window_rect) rect = *w.window_rect;
    else return;
  } else if (visible) {
    rect = w.normal_position ? *w.normal_position : w.window_rect.value_or(Rect{});
  } else if (w.normal_position) {
    rect = *w.normal_position;
    if (w.window_rect && area_of(*w.window_rect) > area_of(rect)) rect = *w.window_rect;
  } else {
    rect = w.window_rect.value_or(Rect{});
  }
  const auto width = width_of(rect), height = height_of(rect);
  if (visible) {
    if (width < 80 || height < 60) return;
  } else if (width < 120 || height < 80) {
    if (!tray_related) return;
    rect = kTrayPlaceholder;
  }

  const ProcessImage image = w.pid == 0 ? ProcessImage{} : desktop.process_image(w.pid);
  const std::optional<std::string>& executable = image.name;
  if (!visible && is_system_executable(executable)) return;

  std::string name;
  if (!title.empty()) {
    name = title;
    if (is_excluded_title(title, false) && executable) {
      std::string stripped(common::text::trim(strip_executable_suffix(*executable)));
      if (!stripped.empty()) name = std::move(stripped);
    }
  } else {
    if (!executable) return;
    name = std::string(common::text::trim(strip_executable_suffix(*executable)));
    if (name.empty()) return;
  }

  CaptureTarget source = window_source(w.handle, std::move(name), executable, w.pid, rect);
  if (visible) {
    if (w.pid != 0) out.visible_pids.insert(w.pid);
    out.visible.push_back(std::move(source));
  } else {
    out.hidden.push_back({std::move(source), area_of(rect), rank_of(w, tray_related), w.pid});
  }
}

}  // namespace

std::string normalize(std::string_view text) { return common::text::ascii_lower(common::text::trim(text)); }

bool is_tray_icon_class(std::string_view class_name) {
  const std::string n = normalize(class_name);
  if (n.empty()) return false;
  return contains(kTrayIconClasses, n) || starts_with(n, "wpf_taskbaricon_");
}

bool is_tray_related_class(std::string_view class_name) {
  return normalize(class_name) == "chrome_widgetwin_0" || is_tray_icon_class(class_name);
}

bool is_hidden_excluded_class(std::string_view class_name) {
  const std::string n = normalize(class_name);
  return contains(kHiddenExcludedClasses, n) || starts_with(n, "broadcasteventwindow") ||
         starts_with(n, "hwndwrapper[");
}

bool is_system_executable(const std::optional<std::string>& file_name) {
  if (!file_name || file_name->empty()) return true;
  return contains(kSystemExecutables, normalize(*file_name));
}

bool is_excluded_title(std::string_view title, bool visible) {
  const std::string_view t = common::text::trim(title);
  if (t.empty()) return true;
  if (t == "Program Manager" || t == "Windows 输入体验" || t == "Microsoft Text Input Application") return true;
  if (visible) return false;
  const std::string n = normalize(t);
  return contains(kHiddenExcludedTitles, n) || starts_with(n, ".net-broadcasteventwindow") ||
         starts_with(n, "gdi+ window");
}

std::string strip_executable_suffix(std::string_view file_name) {
  if (file_name.size() >= 4) {
    const auto tail = file_name.substr(file_name.size() - 4);
    if (tail == ".exe" || tail == ".app") return std::string(file_name.substr(0, file_name.size() - 4));
  }
  return std::string(file_name);
}

std::vector<CaptureTarget> list_screens(Desktop& desktop) {
  auto [w, h] = desktop.primary_screen_size();
  CaptureTarget t;
  t.id = "screen:0:0";
  t.name = "整个屏幕（主显示器）";
  t.app_name = "桌面屏幕";
  t.app_icon = "";
  t.bounds = WindowBounds{0, 0, static_cast<std::uint32_t>(std::max(w, 1)), static_cast<std::uint32_t>(std::max(h, 1))};
  t.bounds_source = "screen";
  t.hwnd = 0;
  t.is_screen = true;
  t.resume_token = window_token::encode({.kind = "screen", .id = t.id, .title = t.name});
  return {t};
}

std::vector<CaptureTarget> list_app_windows(Desktop& desktop) {
  Listing listing;
  for (const auto& w : desktop.top_level_windows()) visit(desktop, w, listing);

  for (const auto& m : desktop.message_windows()) {
    if (!m.class_name || m.class_name->empty() || !is_tray_icon_class(*m.class_name)) continue;
    if (m.pid == 0 || listing.visible_pids.count(m.pid)) continue;
    const ProcessImage image = desktop.process_image(m.pid);
    if (is_system_executable(image.name)) continue;
    std::string name(common::text::trim(strip_executable_suffix(*image.name)));
    if (name.empty()) continue;
    listing.hidden.push_back(
        {window_source(m.handle, std::move(name), image.name, m.pid, kTrayPlaceholder), 1'024'000, 1, m.pid});
  }

  // One hidden candidate per process, none for a process that shows a window.
  std::vector<std::uint32_t> order;
  std::map<std::uint32_t, std::size_t> kept;
  for (std::size_t i = 0; i < listing.hidden.size(); ++i) {
    const auto& c = listing.hidden[i];
    if (c.pid != 0 && listing.visible_pids.count(c.pid)) continue;
    auto it = kept.find(c.pid);
    if (it == kept.end()) {
      kept.emplace(c.pid, i);
      order.push_back(c.pid);
      continue;
    }
    const auto& best = listing.hidden[it->second];
    if (c.rank > best.rank || (c.rank == best.rank && c.area > best.area)) it->second = i;
  }
  std::vector<CaptureTarget> out = std::move(listing.visible);
  for (std::uint32_t pid : order) out.push_back(std::move(listing.hidden[kept[pid]].target));
  return out;
}

std::vector<CaptureTarget> list_capture_sources(Desktop& desktop) {
  auto out = list_screens(desktop);
  auto windows = list_app_windows(desktop);
  out.insert(out.end(), std::make_move_iterator(windows.begin()), std::make_move_iterator(windows.end()));
  return out;
}

bool is_target_alive(Desktop& desktop, const CaptureTarget& target) {
  if (target.is_screen || target.hwnd == 0) return true;
  const auto w = desktop.window(target.hwnd);
  if (!w || !w->visible) return false;
  if (!w->class_name || w->class_name->empty()) return true;
  return !is_tray_related_class(*w->class_name);
}

namespace {

// The top-level window at the end of the chain of containers and owners.
std::uint64_t root_owner_of(Desktop& desktop, std::uint64_t handle) {
  std::uint64_t r = desktop.root_of(handle);
  for (int hops = 0; r != 0 && hops < 64; ++hops) {
    const auto w = desktop.window(r);
    if (!w || w->owner == 0 || w->owner == r) break;
    const std::uint64_t next = desktop.root_of(w->owner);
    if (next == 0) break;
    r = next;
  }
  return r;
}

}  // namespace

bool window_contains(Desktop& desktop, std::uint64_t target, std::uint64_t window) {
  if (target == 0 || window == 0) return false;
  const auto facts = desktop.window(target);
  return facts && window_contains(desktop, *facts, window);
}

bool window_contains(Desktop& desktop, const WindowFacts& target, std::uint64_t window) {
  if (target.handle == 0 || window == 0) return false;
  if (window == target.handle) return true;
  if (!desktop.window(window)) return false;
  return desktop.root_of(window) == target.handle || root_owner_of(desktop, window) == target.handle;
}

std::optional<std::uint64_t> find_owned_window(Desktop& desktop, std::uint64_t target) {
  if (target == 0) return std::nullopt;
  const auto facts = desktop.window(target);
  if (!facts) return std::nullopt;
  return find_owned_window(desktop, *facts);
}

std::optional<std::uint64_t> find_owned_window(Desktop& desktop, const WindowFacts& target) {
  for (const auto& w : desktop.top_level_windows()) {
    if (w.handle == target.handle || !w.visible || w.disabled || w.no_activate) continue;
    if (window_contains(desktop, target, w.handle)) return w.handle;
  }
  return std::nullopt;
}

std::vector<CaptureTarget> list_capture_sources() {
  auto desktop = system_desktop();
  return list_capture_sources(*desktop);
}

}  // namespace tandry_platform
