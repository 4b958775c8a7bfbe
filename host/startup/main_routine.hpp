// The host program's main routine: refuses the accessibility options, serves the one-shot
// modes, or starts host mode and hands over to the signalling side it is given.
#pragma once

#include <memory>

#include "platform/host_platform.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/async/watch.hpp"
#include "common/core/error.hpp"
#include "host/startup/cli.hpp"
#include "host/startup/config.hpp"
#include "host/startup/host_stop.hpp"
#include "common/core/log.hpp"

namespace startup {

inline std::string_view default_log_filter() { return common::log::kDefaultFilter; }

// Host mode's signalling side, started once the device is registered and the banner printed,
// with the configuration and the device credentials. It runs for the rest of the process's
// life; what it returns ends the run. Once `stop` turns true it closes every session and returns.
using SignalingRunner = std::function<boost::asio::awaitable<common::Result<void>>(
    const config::HostConfig& config, std::string desk_user_uuid, std::string desk_user_password,
    std::shared_ptr<tandry_platform::HostPlatform> platform, common::async::WatchReceiver<bool> stop)>;

// Runs the program after the runtime is up. Gives the exit status of a one-shot mode, nothing
// when host mode ends, or the error that ends the run. `stop` (which outlives the call) is armed
// once host mode begins and disarmed before the call returns (the platform it was armed with ends
// within the call); the end of standard input (--exit-on-stdin-close) asks for it too, and a
// stop ends the process from here once the signalling side has closed its sessions.
boost::asio::awaitable<common::Result<std::optional<int>>> run(cli::CliArgs args, SignalingRunner signaling,
                                                               HostStop& stop);

}  // namespace startup
