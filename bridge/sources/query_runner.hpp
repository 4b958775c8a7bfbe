// The one way the desktop asks the local computer about applications,
// processes and windows: a short-lived child per query, given one JSON
// document on its stdin, whose stdout comes back as text within a time limit
// and an output cap. Typed queries built on it live beside it.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bridge/sources/platform.hpp"
#include "bridge/formats/applications.hpp"
#include "common/core/error.hpp"

namespace bridge::platform {

// Every failure once the child has started.
inline constexpr std::string_view query_failed = "无法核验本机应用，请在当前桌面用户下重试。";

// Output caps: every query but the icon query, and the icon query.
inline constexpr std::size_t query_output_limit = 1024 * 1024;
inline constexpr std::size_t icon_output_limit = 24 * 1024 * 1024;

// Variables the child never inherits.
inline constexpr const char* removed_variables[] = {"ELECTRON_RUN_AS_NODE", "NODE_OPTIONS"};

// Process-wide settings of the queries. The defaults are the product's; tests
// point the helper elsewhere and shorten the limit.
struct QuerySettings {
  // The query helper program, an absolute path; empty means the one installed
  // beside the running executable.
  std::filesystem::path helper;
  std::chrono::milliseconds time_limit = std::chrono::seconds(30);
};
QuerySettings& query_settings();

// The helper program that answers the queries: `orvella-platform-query` beside
// the running executable (or the settings' override).
std::filesystem::path helper_program();

// The helper's argument list for one named query ("app-window-verify", ...).
std::vector<std::string> query_arguments(std::string_view query);

// The text of the host-process count query as the Windows helper script has it,
// assembled at run time around the host program's file name stem.
std::string host_process_count_script(std::string_view stem);

// Runs `program` (an absolute path; never looked up in a search path) with
// `arguments` and without removed_variables in its environment, writes `input`
// to its stdin and closes it, and returns its stdout exactly as written. A
// program that cannot be started gives the system's description; every later
// failure (write or read error, more than `limit` bytes, a non-zero exit,
// invalid UTF-8, the time limit) kills the child's group, reaps it and gives
// `query_failed`. Cancelling the caller kills the child too.
boost::asio::awaitable<common::Result<std::string>> spawn_without_node_env(std::filesystem::path program,
                                                                           std::vector<std::string> arguments,
                                                                           std::string input, std::size_t limit);

// The same through the helper program for one named query.
boost::asio::awaitable<common::Result<std::string>> run_named_query(std::string_view query, std::string input,
                                                                    std::size_t limit = query_output_limit);

// Is this catalog application installed, and does one main process of it run
// for this user with a loopback debug port of its own?
boost::asio::awaitable<common::Result<Observation>> verify_application(const applications::formats::CatalogEntry& entry);

// Is `process` still the same process, with the same loopback ports?
boost::asio::awaitable<common::Result<bool>> query_process(const Process& process);

}  // namespace bridge::platform
