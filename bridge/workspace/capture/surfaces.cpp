#include "bridge/workspace/capture/surfaces.hpp"

namespace bridge::media {

void reset_surfaces(SurfaceState& state) { state = SurfaceState{}; }

boost::asio::awaitable<common::Result<std::optional<application_capture::Packet>>> snapshot_step(
    SurfaceState& state, cdp::CdpSession&, const Uuid&, boost::asio::thread_pool&, const SurfaceSettings&) {
  state.wait = initial_wait;
  co_return common::fail("not built yet");
}

common::Result<std::optional<application_capture::Packet>> publish_surfaces(SurfaceState&, const Uuid&,
                                                                           PreparedFrames, Clock::duration,
                                                                           Clock::duration) {
  return common::fail("not built yet");
}

}  // namespace bridge::media
