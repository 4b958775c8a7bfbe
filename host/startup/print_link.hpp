// --print-link: waits for the connection record of a host, adapts its links to the requested
// stream mode and prints the invite link or the whole record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/core/error.hpp"
#include "common/net/http.hpp"
#include "host/formats/host_files.hpp"
#include "host/formats/links.hpp"
#include "host/startup/cli.hpp"
#include "host/startup/config.hpp"

namespace startup {

// Runs the link printing mode and gives the status to exit with.
boost::asio::awaitable<int> print_link(const cli::CliArgs& args, const config::HostConfig& config,
                                       common::net::HttpClient& client);

// The link mode of --mode and --app, or the refusal text.
common::Result<links::LinkMode> resolve_link_mode(const std::optional<std::string>& mode,
                                                  const std::optional<std::string>& app);
// Fills in the record's screen link when it has none and, for a mode, replaces its link.
void apply_link_mode(host_files::ConnectionRecord& record, std::string_view fallback_base,
                     const links::LinkMode& mode);

// The OS user name from the environment: USERNAME, else USER (none when blank or not UTF-8).
std::optional<std::string> current_os_user();

}  // namespace startup
