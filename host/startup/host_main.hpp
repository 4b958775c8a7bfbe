// The host program's main routine, its one-shot modes and the start-up banner.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/core/error.hpp"
#include "common/net/http.hpp"
#include "host/formats/host_files.hpp"
#include "host/links.hpp"
#include "host/startup/cli.hpp"
#include "host/startup/config.hpp"

namespace tandry_platform {
class Desktop;
}

namespace host_main {

inline constexpr const char* kDefaultLogFilter = "tandry_host=info,tandry_media=info";
inline std::string_view default_log_filter() { return kDefaultLogFilter; }

// Runs the program after the runtime is up. Gives the exit status of a
// one-shot mode, nothing when host mode ends, or the error that ends the run.
boost::asio::awaitable<common::Result<std::optional<int>>> run(cli::CliArgs args);

// --list-apps: the status to exit with.
int list_apps(tandry_platform::Desktop& desktop, bool json, const std::optional<std::filesystem::path>& output,
              bool print_link, const std::optional<std::string>& mode, const std::optional<std::string>& app);
// The table form of the window list (without a final line feed).
std::string window_table(std::span<const host_files::AppWindowListEntry> entries);

// --print-link: the status to exit with.
boost::asio::awaitable<int> print_link(const cli::CliArgs& args, const config::HostConfig& config,
                                       common::net::HttpClient& client);
common::Result<links::LinkMode> resolve_link_mode(const std::optional<std::string>& mode,
                                                  const std::optional<std::string>& app);
void apply_link_mode(host_files::ConnectionRecord& record, std::string_view fallback_base,
                     const links::LinkMode& mode);
std::optional<std::string> current_os_user();

// The banner text, and the QR code of `text` drawn with half blocks (none
// when the text does not fit any QR version at level M).
std::string banner(const host_files::ConnectionRecord& record);
std::optional<std::string> qr_blocks(std::string_view text);
void print_banner(const host_files::ConnectionRecord& record);

// Starts the detached thread that ends the process when standard input ends.
common::Result<void> spawn_stdin_watchdog();
[[noreturn]] void watch_stdin();

// Writes a one-shot mode's output to `path`, creating its folders first; a
// private file is readable by its owner only.
bool write_output(const std::filesystem::path& path, std::string_view text, bool private_file);

}  // namespace host_main
