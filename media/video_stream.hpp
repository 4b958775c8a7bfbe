// The session's video source: a capture thread that captures the target the
// controller names, encodes it with the negotiated codec and hands each frame
// to the caller through a channel with room for one frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "media/media_controller.hpp"
#include "media/probes.hpp"

namespace media {

// One frame for the pump.
struct EncodedFrame {
  std::chrono::nanoseconds duration{};                  // 1 / frame rate of the settings used
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  std::uint32_t width = 0, height = 0;
  bool is_keyframe = false;
  VideoCodec codec = VideoCodec::H264;                  // the real codec of `data`, never mislabelled
};

using FrameHandler = std::function<boost::asio::awaitable<void>(EncodedFrame)>;

// Owns the capture thread ("qv_tandry-capture" cut to 15 bytes) and the one-slot
// frame channel; calls `on_frame` for each frame and waits for it before taking
// the next. Returns when the channel ends; leaving it (normally or by abort) sets
// the stop flag, and the thread ends at its next step or send.
boost::asio::awaitable<void> run_video_stream(MediaController controller, FrameHandler on_frame);

// The capture thread's name as the system holds it (15 bytes).
inline constexpr const char* kCaptureThreadName = "qv_tandry-captu";

}  // namespace media
