#include "bridge/workspace/capture/launch.hpp"

#include "bridge/workspace/capture/context.hpp"

namespace bridge::application_capture {

boost::asio::awaitable<common::Result<void>> launch_and_attach(CaptureContext&, const ViewerSender&) {
  co_return common::fail("not built yet");
}

}  // namespace bridge::application_capture
