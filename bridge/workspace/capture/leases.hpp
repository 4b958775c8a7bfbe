// What the operation loop does for the scripts injected into a captured
// application: the renewal step (expired uploads and picker requests ended,
// hook leases renewed), the main-process inspector as a source of page items,
// and the external links a page asks the controlled browser to open.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "bridge/sources/devtools/page_state.hpp"
#include "bridge/workspace/capture/capture.hpp"
#include "common/core/error.hpp"

namespace bridge::application_capture {

struct CaptureContext;

// The leases' limits and test settings. The defaults are the product's.
struct LeaseSettings {};

// One renewal step for the attached page (none attached: nothing). Skipped
// whole while the page shows a JavaScript dialog. Closing messages go to the
// page's outbox. The loop discards the error and schedules the next step.
boost::asio::awaitable<common::Result<void>> renew_hooks(CaptureContext& context);

// The next item of the page's main-process inspector: a native request as a
// dom::MainProcessItem, or the error that tears the page down ("main
// inspector closed", "main context changed", the connection's or the
// parser's). Never completes without a native hook state or an inspector
// link. May be abandoned at any wait without losing an event.
boost::asio::awaitable<common::Result<dom::PageItem>> next_main_process_item(dom::PageState& page);

// A "bridge-open-external" message from the page: opens its URL in the
// controlled browser, answers the page's hook, and adopts and attaches the
// new tab, telling the viewer when that fails. An error ("invalid external
// request", "invalid external URL", a failed send) ends the loop.
boost::asio::awaitable<common::Result<void>> open_external(CaptureContext& context, const ViewerSender& viewer,
                                                           const Value& message);

}  // namespace bridge::application_capture
