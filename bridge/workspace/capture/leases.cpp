#include "bridge/workspace/capture/leases.hpp"

#include "bridge/workspace/capture/context.hpp"
#include "common/async/notify.hpp"

namespace bridge::application_capture {

boost::asio::awaitable<common::Result<void>> renew_hooks(CaptureContext&) { co_return common::fail("not built yet"); }

boost::asio::awaitable<common::Result<dom::PageItem>> next_main_process_item(dom::PageState&) {
  common::async::Notify never;
  for (;;) co_await never.notified();
}

boost::asio::awaitable<common::Result<void>> open_external(CaptureContext&, const ViewerSender&, const Value&) {
  co_return common::Result<void>{};
}

}  // namespace bridge::application_capture
