// The capture task: its start with a window observer and a fresh context, the
// race between the stop signal and the operation loop, and the teardown in
// its fixed order.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "bridge/formats/applications.hpp"
#include "bridge/workspace/capture/capture.hpp"
#include "bridge/workspace/capture/context.hpp"

namespace bridge::application_capture {

// Starts the capture of `entry` with `settings`.
ApplicationCapture spawn_with(boost::asio::any_io_executor ex, applications::CatalogEntry entry,
                              std::filesystem::path folder, std::string stun,
                              std::shared_ptr<const CaptureSettings> settings);

// The task body.
boost::asio::awaitable<void> run(CaptureEnds ends, applications::CatalogEntry entry, std::filesystem::path folder,
                                 std::string stun, std::shared_ptr<const CaptureSettings> settings);

}  // namespace bridge::application_capture
