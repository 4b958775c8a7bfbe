// Making one tab of the capture's list the captured page: the owner checks,
// the replacement of the previous page, the page's DevTools connection and
// preparation, the recorder with its prelude, and the viewer's tabs, reset and
// recording messages.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "bridge/workspace/capture/capture.hpp"
#include "common/core/error.hpp"

namespace bridge::application_capture {

struct CaptureContext;

// The attach's limits and test settings. The defaults are the product's.
struct AttachSettings {};

// Attaches the tab `target_id` of the context's tab list. An error's text is
// for the viewer.
boost::asio::awaitable<common::Result<void>> attach(CaptureContext& context, std::string target_id,
                                                    const ViewerSender& viewer);

// `attach`, and when it fails after it changed the attached page: the
// half-attached page is detached and removed, the selection cleared and the
// capture state published.
boost::asio::awaitable<common::Result<void>> attach_or_restore(CaptureContext& context, std::string target_id,
                                                               const ViewerSender& viewer);

}  // namespace bridge::application_capture
