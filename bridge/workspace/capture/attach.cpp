#include "bridge/workspace/capture/attach.hpp"

#include "bridge/workspace/capture/context.hpp"

namespace bridge::application_capture {

boost::asio::awaitable<common::Result<void>> attach(CaptureContext&, std::string, const ViewerSender&) {
  co_return common::fail("not built yet");
}

boost::asio::awaitable<common::Result<void>> attach_or_restore(CaptureContext& context, std::string target_id,
                                                               const ViewerSender& viewer) {
  auto attached = attach(context, std::move(target_id), viewer);
  co_return co_await std::move(attached);
}

}  // namespace bridge::application_capture
