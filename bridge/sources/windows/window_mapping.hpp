// Which of an application's DevTools page targets are shown in a window of
// their own: one read of its target list with a short page connection per
// page, and the waiting loop of a launch, which repeats it until a page shows
// and meanwhile checks that the application's process is still the verified one.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bridge/sources/devtools/cdp.hpp"
#include "bridge/sources/verified_application.hpp"
#include "common/core/error.hpp"

namespace bridge::applications {

// One mapping of an application's targets (or of the controlled browser's tabs).
struct WindowMapping {
  std::vector<TabEntry> tabs;                   // shown pages, at most one per window, in list order
  std::vector<std::string> target_ids;          // every "page" target, taken or not, in list order
  std::map<std::string, std::string> openers;   // target id -> opener id (the controlled browser only)

  friend bool operator==(const WindowMapping&, const WindowMapping&) = default;
};

inline constexpr std::size_t max_title_chars = 100;

inline constexpr std::string_view window_unconfirmed = "shown window not tied to a page";
inline constexpr std::string_view process_not_ready = "应用进程未就绪。";
inline constexpr std::string_view application_exited = "应用已退出，请重新打开。";
inline constexpr std::string_view exit_unverifiable = "无法核验进程退出状态。";

// Time limits of one mapping. The defaults are the product's; tests shorten them.
struct MappingSettings {
  std::chrono::milliseconds list_limit = std::chrono::seconds(3);  // the whole target-list request
  cdp::Limits session;                                              // each page connection
};

// The page-side test of one page: the top frame, visible, with a non-zero inner
// size, and, when its window is not known, holding the input focus.
std::string visibility_probe(bool window_known);

// The application record is read where it stands: it must outlive the call.
//
// One mapping of the application's page targets to windows. With
// `tolerate_unconfirmed` false, a mapping that took no page while some page's
// window was unknown fails.
boost::asio::awaitable<common::Result<WindowMapping>> map_pages_once(const VerifiedApplication& application,
                                                                     bool tolerate_unconfirmed,
                                                                     MappingSettings settings = {});

// Does this failure say that the application's endpoint could not be reached
// (a connection failure, a time-out, a broken reply)?
bool is_unreachable(const common::Error& error);

// Repeats the mapping every `pause` until a page shows and returns its tabs.
// An unreachable endpoint is waited for only while the process-info query
// still finds the verified process; any other failure is returned. No limit of
// its own: the caller runs it under one.
boost::asio::awaitable<common::Result<std::vector<TabEntry>>> map_targets_to_windows(
    const VerifiedApplication& application, std::chrono::milliseconds pause, MappingSettings settings = {});

}  // namespace bridge::applications
