#include "bridge/workspace/session_windows/app_list.hpp"

#include <algorithm>
#include <set>

#include "bridge/sources/query_runner.hpp"
#include "bridge/formats/application_icons.hpp"
#include "bridge/formats/directories.hpp"
#include "bridge/workspace/session_windows/identity.hpp"
#include "common/core/digest.hpp"
#include "common/core/text.hpp"
#include "common/json/json.hpp"

namespace bridge::stream_apps {
namespace {

common::Error error(std::string_view t) { return common::Error(std::string(t)); }

std::string_view kind_text(ApplicationKind kind) {
  switch (kind) {
    case ApplicationKind::exe: return "exe";
    case ApplicationKind::shortcut: return "shortcut";
    case ApplicationKind::store: return "store";
    case ApplicationKind::bundle: return "bundle";
  }
  return "exe";
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

common::Result<void> check_entry(const Application& a) {
  if (a.path.empty() || a.path.size() > max_path_bytes || has_nul(a.path) || a.title.empty() || a.match.empty() ||
      has_nul(a.match))
    return error(text::entry_invalid);
  if (a.kind == ApplicationKind::store) {
    const auto bang = a.path.find('!');
    if (bang == std::string::npos || bang == 0 || bang == a.path.size() - 1) return error(text::store_identity_invalid);
    const std::string path = common::text::ascii_lower(a.path);
    for (const auto& id : a.window_ids) {
      const std::string lower = common::text::ascii_lower(id);
      if (lower.empty() || lower.size() > max_window_id_bytes || has_nul(lower) || (lower != path && lower != path + "l"))
        return error(text::store_identity_invalid);
    }
  } else if (!a.window_ids.empty()) {
    return error(text::desktop_store_identity);
  }
  return {};
}

}  // namespace

std::string stream_app_id(ApplicationKind kind, std::string_view path) {
  std::string key(kind_text(kind));
  key += ':';
  key += path;
  return "stream:" + common::sha256_hex(key).substr(0, 32);
}

common::Result<std::vector<Application>> list_stream_apps(std::vector<Application> applications) {
  if (applications.size() > max_discovered) return error(text::list_too_large);
  std::vector<Application> out;
  std::set<std::string> seen;
  for (auto& a : applications) {
    if (auto checked = check_entry(a); !checked.ok()) return checked.error();
    if (!seen.insert(common::text::to_lower(a.match)).second) continue;  // the first one stays
    a.title = std::string(common::text::cut_to_scalars(a.title, max_title_chars));
    a.id = stream_app_id(a.kind, a.path);
    out.push_back(std::move(a));
  }
  std::vector<std::string> keys;
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    keys.push_back(common::text::to_lower(out[i].title));
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return directories::compare_names(out[x].title, out[y].title); });
  std::vector<Application> sorted;
  sorted.reserve(std::min(out.size(), max_listed));
  for (std::size_t i = 0; i < order.size() && i < max_listed; ++i) sorted.push_back(std::move(out[order[i]]));
  return sorted;
}

}  // namespace bridge::stream_apps

namespace bridge::session::windows {
namespace {

boost::asio::awaitable<common::Result<std::vector<stream_apps::Application>>> discover(const DiscoveryQueries& q) {
  auto output = co_await q.discover();
  if (!output.ok()) co_return output.error();
  auto parsed = stream_apps::Application::list_from_json(*output);
  if (!parsed.ok()) co_return parsed.error();
  co_return stream_apps::list_stream_apps(std::move(*parsed));
}

std::string file_name(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The file name is one of the entry's executable names here, in any ASCII case.
bool matches_executable_name(std::string_view name, const applications::formats::CatalogEntry& entry) {
  const auto names = applications::formats::linux_names(entry.windows_exe);
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    return common::text::equals_ascii_case_insensitive(name, n);
  });
}

}  // namespace

DiscoveryQueries DiscoveryQueries::helper() {
  DiscoveryQueries q;
  q.discover = []() -> boost::asio::awaitable<common::Result<std::string>> {
    std::string none;
    co_return co_await platform::run_named_query("app-discovery", std::move(none), platform::query_output_limit);
  };
  q.icons = [](std::string input) -> boost::asio::awaitable<common::Result<std::string>> {
    co_return co_await platform::run_named_query("app-icons", std::move(input), platform::icon_output_limit);
  };
  q.verify = [](const applications::formats::CatalogEntry& entry)
      -> boost::asio::awaitable<common::Result<platform::Observation>> {
    co_return co_await platform::verify_application(entry);
  };
  return q;
}

boost::asio::awaitable<common::Result<std::vector<stream_apps::Application>>> cached_app_list(
    AppListCache& cache, const DiscoveryQueries& queries, bool refresh) {
  auto guard = co_await cache.mutex.lock();
  if (refresh) cache.list.reset();
  if (!cache.list) {
    auto fresh = co_await discover(queries);
    if (!fresh.ok()) co_return fresh.error();
    cache.list = std::move(*fresh);
  }
  co_return *cache.list;
}

boost::asio::awaitable<std::optional<applications::formats::CatalogEntry>> find_catalog_entry(
    const stream_apps::Application& a, const std::vector<applications::formats::CatalogEntry>& catalog,
    const DiscoveryQueries& queries) {
  using stream_apps::ApplicationKind;
  for (const auto& entry : catalog) {
    std::optional<std::string> candidate;
    if (a.kind == ApplicationKind::store) {
      const std::string family = a.path.substr(0, a.path.find('!'));
      const bool direct = std::any_of(entry.packages.begin(), entry.packages.end(),
                                      [&](const applications::formats::Package& p) { return p.family == family; });
      if (!direct) continue;
    } else if (a.kind == ApplicationKind::exe) {
      candidate = a.path;
    } else if (a.kind == ApplicationKind::shortcut && a.executable) {
      candidate = *a.executable;
    } else {
      continue;  // nothing to compare with the catalog
    }
    if (candidate && !matches_executable_name(file_name(*candidate), entry)) continue;
    if (entry.pinned_executable &&
        (!candidate || !common::text::equals_ascii_case_insensitive(*candidate, *entry.pinned_executable)))
      continue;
    auto observed = co_await queries.verify(entry);
    if (!observed.ok() || !observed->installed || !observed->executable) continue;
    if (candidate && !common::text::equals_ascii_case_insensitive(*observed->executable, *candidate)) continue;
    co_return entry;
  }
  co_return std::nullopt;
}

boost::asio::awaitable<common::Result<void>> discover_apps(DiscoveryContext& context, bool refresh,
                                                           std::optional<Uuid> catalog) {
  auto cached = co_await cached_app_list(context.cache, context.queries, refresh);
  if (!cached.ok()) co_return cached.error();
  std::vector<stream_apps::Application> list = std::move(*cached);

  // Icons, on every request; a failing icon query only means no icons.
  std::vector<const stream_apps::Application*> selected;
  for (const auto& a : list)
    if (!applications::formats::is_known_app_name(a.title)) selected.push_back(&a);
  if (!selected.empty()) {
    std::string input = stream_apps::Application::list_to_json(selected);
    auto reply = co_await context.queries.icons(std::move(input));
    if (reply.ok()) application_icons::decode_png_icon(list, *reply);
  }
  {
    auto guard = co_await context.cache.mutex.lock();
    context.cache.list = list;
  }

  std::vector<formats::ApplicationEntry> entries;
  entries.reserve(list.size());
  for (const auto& a : list) {
    auto match = co_await find_catalog_entry(a, context.catalog, context.queries);
    entries.push_back({a.id, a.title, stream_apps::is_browser_like(a), match.has_value(), a.icon});
  }
  Event reply = Event::Reply{formats::stream_applications(entries, catalog)};
  co_return co_await send_event(context.events, std::move(reply));
}

}  // namespace bridge::session::windows
