// The list of streamable applications a viewer gets for "discover-apps": the
// discovery query's records validated and normalised (stable ids, titles,
// duplicates, order, limits), cached per session, with icons and the catalog
// applications that can be captured page by page.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bridge/sources/platform.hpp"
#include "bridge/formats/applications.hpp"
#include "bridge/workspace/session_windows/events.hpp"
#include "bridge/formats/stream_apps.hpp"
#include "common/async/mutex.hpp"

namespace bridge::stream_apps {

namespace text {
inline constexpr std::string_view list_too_large = "应用列表过大。";
inline constexpr std::string_view entry_invalid = "应用条目无效。";
inline constexpr std::string_view store_identity_invalid = "Store 应用窗口身份无效。";
inline constexpr std::string_view desktop_store_identity = "桌面应用不能声明 Store 窗口身份。";
}  // namespace text

inline constexpr std::size_t max_discovered = 10000;  // entries the discovery may print
inline constexpr std::size_t max_listed = 2000;       // entries a list keeps
inline constexpr std::size_t max_title_chars = 100;
inline constexpr std::size_t max_path_bytes = 32768;
inline constexpr std::size_t max_window_id_bytes = 512;

// "stream:" and the first 32 hexadecimal digits of SHA-256 over "<kind>:<path>".
std::string stream_app_id(ApplicationKind kind, std::string_view path);

// Validates and normalises the discovery query's records, in the order printed.
common::Result<std::vector<Application>> list_stream_apps(std::vector<Application> applications);

}  // namespace bridge::stream_apps

namespace bridge::session::windows {

// The session's application-list cache: absent until the first successful
// discovery and after a refresh.
struct AppListCache {
  common::async::Mutex mutex;
  std::optional<std::vector<stream_apps::Application>> list;
};

// The three queries discovery makes. The product's run the query helper;
// tests may script them.
struct DiscoveryQueries {
  std::function<boost::asio::awaitable<common::Result<std::string>>()> discover;
  std::function<boost::asio::awaitable<common::Result<std::string>>(std::string input)> icons;
  std::function<boost::asio::awaitable<common::Result<platform::Observation>>(const applications::formats::CatalogEntry&)>
      verify;

  // app-discovery (1 MiB), app-icons (24 MiB) and app-window-verify (1 MiB) of the helper.
  static DiscoveryQueries helper();
};

struct DiscoveryContext {
  AppListCache& cache;
  const std::vector<applications::formats::CatalogEntry>& catalog;
  EventSender events;
  DiscoveryQueries queries = DiscoveryQueries::helper();
};

// The validated list: the cached one, else a fresh discovery stored in the
// cache (the lock is held meanwhile, so concurrent callers wait and reuse it).
// With `refresh` the cached list is dropped first.
boost::asio::awaitable<common::Result<std::vector<stream_apps::Application>>> cached_app_list(
    AppListCache& cache, const DiscoveryQueries& queries, bool refresh = false);

// The first catalog entry, in catalog order, that matches the application and
// is verified installed (there) on this computer; none otherwise.
boost::asio::awaitable<std::optional<applications::formats::CatalogEntry>> find_catalog_entry(
    const stream_apps::Application& application, const std::vector<applications::formats::CatalogEntry>& catalog,
    const DiscoveryQueries& queries);

// Answers one "discover-apps": sends "stream-applications" into the event
// queue as a reply. The caller answers an error with its own sentence.
boost::asio::awaitable<common::Result<void>> discover_apps(DiscoveryContext& context, bool refresh,
                                                           std::optional<Uuid> catalog);

}  // namespace bridge::session::windows
