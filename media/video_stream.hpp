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

// What the host stores in `MediaController::set_capture_target` (as the std::any's
// value): the primary screen, or one top-level window by its X11 id. Any other
// value in the std::any makes every capture step fail with a one-line error.
struct VideoTarget {
  bool is_screen = true;
  // The client window (not the window manager's frame); 0 for the screen.
  std::uint64_t window = 0;
  // The window's process, when known; pop-ups of the same process are composited
  // into the window's frames. Without it the window's _NET_WM_PID is read.
  std::optional<std::uint32_t> pid;
  // The X display to capture from; empty means DISPLAY.
  std::string display;
  // Leave the window as it is: a minimised window is not restored and a window
  // that can be maximised is not maximised before capture.
  bool keep_window_state = false;

  static VideoTarget screen(std::string display = {}) {
    VideoTarget t;
    t.display = std::move(display);
    return t;
  }
  static VideoTarget of_window(std::uint64_t xid, std::optional<std::uint32_t> pid = {},
                               std::string display = {}) {
    VideoTarget t;
    t.is_screen = false;
    t.window = xid;
    t.pid = pid;
    t.display = std::move(display);
    return t;
  }
  friend bool operator==(const VideoTarget&, const VideoTarget&) = default;
};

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
