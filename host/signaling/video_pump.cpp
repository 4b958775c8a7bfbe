#include "host/signaling/video_pump.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/async/task.hpp"
#include "common/core/log.hpp"

namespace peer_session {

namespace asio = boost::asio;

VideoStreamRunner default_video_stream() {
  return [](media::MediaController controller, media::FrameHandler on_frame) {
    return media::run_video_stream(std::move(controller), std::move(on_frame));
  };
}

namespace {

// Whether the last frame failed, so that a run of failures is logged once.
struct WriteState {
  bool failing = false;
};

asio::awaitable<void> write_one(std::shared_ptr<TieredVideoTrack> track, media::MediaController controller,
                                std::shared_ptr<WriteState> state, media::EncodedFrame frame) {
  auto written = track->write_frame(frame);
  if (!written.ok()) {
    controller.force_keyframe();
    if (!state->failing)
      common::log::warn(common::log::kPeerSession, "Failed to write video frame to track: " + written.error().chain());
  }
  state->failing = !written.ok();
  co_return;
}

}  // namespace

asio::awaitable<void> pump_video(std::shared_ptr<TieredVideoTrack> track, media::MediaController controller,
                                 TargetWatch watch, VideoStreamRunner run) {
  const auto ex = co_await asio::this_coro::executor;
  // The watchdog is started first and ended with the pump (also when the pump is aborted).
  common::async::ScopedTask<void> watchdog;
  if (watch) watchdog = common::async::spawn_scoped(ex, watch(), "target-watch");
  auto state = std::make_shared<WriteState>();
  media::FrameHandler on_frame = [track, controller, state](media::EncodedFrame frame) {
    return write_one(track, controller, state, std::move(frame));
  };
  auto stream = run(controller, std::move(on_frame));
  co_await std::move(stream);
}

}  // namespace peer_session
