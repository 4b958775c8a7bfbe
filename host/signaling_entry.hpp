// Where host mode hands over to signalling once the device is registered.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/core/error.hpp"
#include "host/startup/config.hpp"

namespace host_signaling {

// Runs the signalling side of host mode for the rest of the process's life.
boost::asio::awaitable<common::Result<void>> run(const config::HostConfig& config, std::string desk_user_uuid,
                                                 std::string desk_user_password);

}  // namespace host_signaling
