#include "bridge/sources/host_windows.hpp"

#include <charconv>
#include <map>

#include "bridge/sources/platform.hpp"
#include "bridge/sources/query_runner.hpp"
#include "common/core/text.hpp"
#include "common/x11/x11.hpp"

namespace bridge::tandry {

namespace {

std::optional<std::uint64_t> window_handle(std::string_view id) {
  if (id.size() >= 9 && id.starts_with("window:") && id.ends_with(":0")) id = id.substr(7, id.size() - 9);
  if (!id.empty() && id.front() == '+') id.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
  if (id.empty() || ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return value;
}

bool matches_executable(const stream_apps::Application& app, const std::string& text) {
  if (app.kind != stream_apps::ApplicationKind::store) return false;
  if (common::text::equals_ascii_case_insensitive(app.path, text)) return true;
  for (const auto& id : app.window_ids)
    if (common::text::equals_ascii_case_insensitive(id, text)) return true;
  return false;
}

}  // namespace

WindowAppResolver x11_window_resolver() {
  return [](std::uint64_t window, std::uint32_t pid, const std::string& app_name) -> std::optional<std::string> {
    auto display = common::x11::Display::open();
    if (!display.ok()) return std::nullopt;
    auto described = display->describe(window);
    if (!described || described->pid != pid) return std::nullopt;
    std::string name = common::text::ascii_lower(app_name);
    while (name.ends_with(".exe")) name.resize(name.size() - 4);
    return name;
  };
}

std::string normalize_executable_name(std::string_view name) {
  std::string out = common::text::to_lower(name);
  while (out.ends_with(".exe")) out.resize(out.size() - 4);
  return out;
}

void resolve_window_entries(std::vector<Window>& windows, const WindowAppResolver& resolve) {
  for (auto& w : windows) {
    auto handle = window_handle(w.id);
    w.app_user_model_id = handle ? resolve(*handle, w.pid, w.app_name) : std::nullopt;
  }
}

std::optional<Window> find_window_entry(const std::vector<Window>& windows, const stream_apps::Application& app) {
  if (app.kind == stream_apps::ApplicationKind::store) {
    for (const auto& w : windows)
      if (w.app_user_model_id && matches_executable(app, *w.app_user_model_id)) return w;
    return std::nullopt;
  }
  const std::string m = normalize_executable_name(app.match);
  const std::string t = normalize_executable_name(app.title);
  if (app.kind == stream_apps::ApplicationKind::bundle && !t.empty() && t != m) {
    for (const auto& w : windows)
      if (normalize_executable_name(w.app_name) == t) return w;
  }
  if (!m.empty()) {
    for (const auto& w : windows)
      if (normalize_executable_name(w.app_name) == m) return w;
  }
  for (const auto& w : windows) {
    if (!w.app_name.empty()) continue;
    const std::string title = common::text::to_lower(w.title);
    if ((!t.empty() && title.find(t) != std::string::npos) || (!m.empty() && title.find(m) != std::string::npos))
      return w;
  }
  return std::nullopt;
}

boost::asio::awaitable<common::Result<std::optional<Window>>> list_host_windows(const HostLink& link,
                                                                                const stream_apps::Application& app,
                                                                                WindowAppResolver resolve) {
  std::vector<std::string> args{"--list-apps", "--json"};
  auto run = run_host_command(link, std::move(args), sidecar_settings().list_time_limit);
  auto output = co_await std::move(run);
  ORVELLA_CO_TRY(output);
  auto windows = Window::list_from_json(*output);
  if (!windows.ok()) co_return common::fail(std::string(text::window_list_invalid));
  if (windows->size() > window_list_limit) co_return common::fail(std::string(text::window_list_invalid));
  std::vector<std::uint32_t> unnamed;
  for (const auto& w : *windows) {
    if (w.id.empty() || w.pid == 0) co_return common::fail(std::string(text::window_list_invalid));
    if (w.app_name.empty()) unnamed.push_back(w.pid);
  }
  if (!unnamed.empty()) {
    auto query = platform::run_named_query("window-list-by-ids", platform::process_ids_to_json(unnamed));
    auto reply = co_await std::move(query);
    ORVELLA_CO_TRY(reply);
    auto entries = host_program::Entry::list_from_json(*reply);
    ORVELLA_CO_TRY(entries);
    std::map<std::uint32_t, std::string> names;
    for (auto& e : *entries) names[e.pid] = std::move(e.name);
    for (auto& w : *windows) {
      if (!w.app_name.empty()) continue;
      if (auto it = names.find(w.pid); it != names.end()) w.app_name = it->second;
    }
  }
  if (app.kind == stream_apps::ApplicationKind::store) resolve_window_entries(*windows, resolve);
  co_return find_window_entry(*windows, app);
}

}  // namespace bridge::tandry
