#include "host/signaling/video_pump.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/async/task.hpp"

namespace peer_session {

namespace asio = boost::asio;

VideoStreamRunner default_video_stream() {
  return [](media::MediaController controller, media::FrameHandler on_frame) {
    return media::run_video_stream(std::move(controller), std::move(on_frame));
  };
}

namespace {

asio::awaitable<void> write_one(std::shared_ptr<TieredVideoTrack> track, media::MediaController controller,
                                media::EncodedFrame frame) {
  auto written = track->write_frame(frame);
  if (!written.ok()) controller.force_keyframe();
  co_return;
}

}  // namespace

asio::awaitable<void> pump_video(std::shared_ptr<TieredVideoTrack> track, media::MediaController controller,
                                 TargetWatch watch, VideoStreamRunner run) {
  const auto ex = co_await asio::this_coro::executor;
  // The watchdog is started first and ended with the pump (also when the pump is aborted).
  common::async::ScopedTask<void> watchdog;
  if (watch) watchdog = common::async::spawn_scoped(ex, watch(), "target-watch");
  media::FrameHandler on_frame = [track, controller](media::EncodedFrame frame) {
    return write_one(track, controller, std::move(frame));
  };
  auto stream = run(controller, std::move(on_frame));
  co_await std::move(stream);
}

}  // namespace peer_session
