// The capture thread's body: one capture step per pass, frames sent into the
// pump's one-slot channel with a blocking send, paced to the profile's frame rate.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/async/channel.hpp"
#include "media/media_controller.hpp"
#include "media/video_stream.hpp"

namespace media {

// One capture step: a frame, nothing to send (idle), or an error text.
struct StepOutcome {
  std::optional<EncodedFrame> frame;
  std::optional<std::string> error;

  static StepOutcome idle() { return {}; }
  static StepOutcome failed(std::string text) { return {std::nullopt, std::move(text)}; }
  static StepOutcome of(EncodedFrame f) { return {std::move(f), std::nullopt}; }
  bool is_idle() const { return !frame && !error; }
};

class FrameStepper {
public:
  virtual ~FrameStepper() = default;
  virtual StepOutcome capture_next(MediaController& controller) = 0;
};

// The pauses of the loop; tests shorten them.
struct LoopTiming {
  std::chrono::milliseconds after_error{120};
  std::chrono::milliseconds idle_watching{12};  // lease active and a target set
  std::chrono::milliseconds idle_other{60};
};

using FrameSender = common::async::BoundedSender<EncodedFrame>;

// Runs until `stop` is set or the receiving side of `frames` is gone.
void run_capture_loop(std::shared_ptr<std::atomic<bool>> stop, MediaController controller,
                      FrameSender frames, std::unique_ptr<FrameStepper> stepper,
                      LoopTiming timing = {});

// The stepper `run_video_stream` uses: X11 capture, conversion and the encoders.
std::unique_ptr<FrameStepper> make_default_stepper();

// What `run_video_stream` starts its thread with; tests replace the stepper.
using StepperFactory = std::function<std::unique_ptr<FrameStepper>()>;
boost::asio::awaitable<void> run_video_stream(MediaController controller, FrameHandler on_frame,
                                              StepperFactory make_stepper, LoopTiming timing);

// 1 / the profile's frame rate, to the nanosecond.
std::chrono::nanoseconds frame_interval(const StreamProfile& settings);

// Debug lines of the capture thread ("Capture tick skipped: ...") and the
// encoder's info and warning lines go through this sink; the default writes them
// through spdlog under the target "tandry_media".
enum class LogLevel { Debug, Info, Warn };
using LogSink = std::function<void(LogLevel, std::string_view target, std::string_view line)>;
void set_log_sink(LogSink sink);
void log_line(LogLevel level, std::string_view line, std::string_view target = "tandry_media");

}  // namespace media
