// The session's video pump: runs the capture thread's stream and writes every encoded frame to
// the session's video track; a frame that cannot be written forces a keyframe.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "host/signaling/tiered_video_track.hpp"
#include "media/media_controller.hpp"
#include "media/video_stream.hpp"

namespace peer_session {

// The stream the pump runs: media::run_video_stream in a session, a fake in tests.
using VideoStreamRunner = std::function<boost::asio::awaitable<void>(media::MediaController, media::FrameHandler)>;

// The target watchdog the pump keeps while it runs; ended (cancelled) whenever the pump ends.
// Empty: no watchdog.
using TargetWatch = std::function<boost::asio::awaitable<void>()>;

VideoStreamRunner default_video_stream();

// Runs until the stream ends (the capture thread could not start or ended by itself), or until
// the task running it is aborted.
boost::asio::awaitable<void> pump_video(std::shared_ptr<TieredVideoTrack> track, media::MediaController controller,
                                        TargetWatch watch, VideoStreamRunner run = default_video_stream());

}  // namespace peer_session
