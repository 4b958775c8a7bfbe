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
ApplicationCapture spawn_with(boost::asio::any_io_executor ex, applications::formats::CatalogEntry entry,
                              std::filesystem::path folder, std::string stun,
                              std::shared_ptr<const CaptureSettings> settings);

// The task body: starts the window observer, builds the context and goes on
// as `run_context`.
boost::asio::awaitable<void> run(CaptureEnds ends, applications::formats::CatalogEntry entry, std::filesystem::path folder,
                                 std::string stun, std::shared_ptr<const CaptureSettings> settings);

// The task body once its context is built: the race between the stop signal
// and the operation loop, then the teardown in its order (the empty capture
// state, the page's teardown, the tabs cleared, the context released with its
// observer, then the stop signal, the viewer and the media ends).
boost::asio::awaitable<void> run_context(CaptureEnds ends, std::unique_ptr<CaptureContext> context);

}  // namespace bridge::application_capture
