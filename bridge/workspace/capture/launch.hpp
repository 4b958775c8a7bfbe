// Bringing the capture's application to a state in which one of its pages can
// be attached: the verified instance focused, or the application started with
// debug ports of the capture's choosing and waited for; its pages mapped to
// windows, the tab list's application part replaced and the first page attached.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "bridge/workspace/capture/capture.hpp"
#include "common/core/error.hpp"

namespace bridge::application_capture {

struct CaptureContext;

// The launch's limits and test settings. The defaults are the product's.
struct LaunchSettings {};

// Finds or starts the application and attaches its first shown page. An
// error's text is for the viewer.
boost::asio::awaitable<common::Result<void>> launch_and_attach(CaptureContext& context, const ViewerSender& viewer);

}  // namespace bridge::application_capture
