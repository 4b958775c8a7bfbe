#include "media/video_stream.hpp"

#include <boost/asio/this_coro.hpp>

#include <malloc.h>

#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "common/async/thread.hpp"
#include "common/core/log.hpp"
#include "media/capture_loop.hpp"

namespace media {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
LogSink& sink_slot() {
  static LogSink sink;
  return sink;
}

// How long leaving the stream waits for the capture thread's end.
constexpr std::chrono::seconds kCaptureEndLimit{5};

// Sets the stop flag and closes the frame channel when the stream is left, however it is left.
struct CaptureStopGuard {
  std::shared_ptr<std::atomic<bool>> flag;
  common::async::Receiver<EncodedFrame>* frames;
  void stop() {
    if (flag) request_stop(*flag);
    if (frames) frames->close();
  }
  ~CaptureStopGuard() { stop(); }
};

void sleep_for(std::chrono::nanoseconds d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

}  // namespace

void set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex());
  sink_slot() = std::move(sink);
}

void log_line(LogLevel level, std::string_view line, std::string_view target) {
  LogSink sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
  }
  if (sink) {
    sink(level, target, line);
    return;
  }
  // The logger of the target, or of its nearest parent ("tandry_media" for
  // "tandry_media::capture"), so that the program's filter for that target
  // applies; the logger of lines without a target otherwise.
  const auto spd = level == LogLevel::Debug  ? spdlog::level::debug
                   : level == LogLevel::Info ? spdlog::level::info
                                             : spdlog::level::warn;
  if (auto logger = common::log::nearest(target)) {
    if (logger->name() == target) logger->log(spd, "{}", line);
    else logger->log(spd, "{}: {}", target, line);
    return;
  }
  common::log::untargeted()->log(spd, "{}: {}", target, line);
}

std::chrono::nanoseconds frame_interval(const StreamProfile& settings) {
  return std::chrono::nanoseconds(1'000'000'000ull / profile_framerate(settings));
}

void run_capture_loop(std::shared_ptr<std::atomic<bool>> stop, MediaController controller,
                      FrameSender frames, std::unique_ptr<FrameStepper> stepper,
                      LoopTiming timing) {
  while (!stop->load()) {
    const auto start = std::chrono::steady_clock::now();
    StepOutcome outcome = stepper->capture_next(controller);
    if (outcome.error) {
      log_line(LogLevel::Debug, "Capture tick skipped: " + *outcome.error);
      sleep_for(timing.after_error);
      continue;
    }
    if (!outcome.frame) {
      const bool watching = controller.lease()->is_active() && controller.capture_target();
      sleep_for(watching ? timing.idle_watching : timing.idle_other);
      continue;
    }
    const auto interval = frame_interval(capture_settings(controller));
    if (!frames.send_blocking(std::move(*outcome.frame))) break;
    const auto spent = std::chrono::steady_clock::now() - start;
    if (interval > spent) sleep_for(interval - spent);
  }
  // The stepper (encoder, buffers, capture sessions) is released on this thread. glibc keeps
  // what a thread frees in that thread's arena, so the encoder's buffers (about 18 MB for VP9
  // at 320x240, more for larger pictures) would otherwise stay resident after the session:
  // the free pages go back to the system here.
  stepper.reset();
  malloc_trim(0);
}

boost::asio::awaitable<void> run_video_stream(MediaController controller, FrameHandler on_frame,
                                              StepperFactory make_stepper, LoopTiming timing) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto channel = common::async::bounded_channel<EncodedFrame>(1);
  // Declared before the guard: joined after the stop flag is set (the receiver, declared
  // before it, is still open then; the thread's blocking send ends when it closes).
  common::async::OwnedThread capture;
  {
    auto sender = std::move(channel.sender);
    auto started = common::async::OwnedThread::start(
        kCaptureThreadName, [stop, controller, sender = std::move(sender), make_stepper = std::move(make_stepper),
                             timing]() mutable {
          run_capture_loop(stop, std::move(controller), std::move(sender), make_stepper(), timing);
        });
    // No thread: the sender went with the unstarted body, so the channel ends at once.
    if (started.ok()) capture = std::move(*started);
  }
  CaptureStopGuard guard{stop, &channel.receiver};
  std::exception_ptr failure;
  try {
    for (;;) {
      auto next = co_await channel.receiver.recv();
      if (!next) break;
      auto handled = on_frame(std::move(*next));
      co_await std::move(handled);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  guard.stop();
  // The thread ends at its next step or send; it is waited for here without blocking this
  // thread (an abort is set aside for that), then joined by its owner.
  co_await boost::asio::this_coro::reset_cancellation_state();
  auto ended = capture.ended_within(kCaptureEndLimit);
  (void)co_await std::move(ended);
  if (failure) std::rethrow_exception(failure);
}

boost::asio::awaitable<void> run_video_stream(MediaController controller, FrameHandler on_frame) {
  auto stream = run_video_stream(std::move(controller), std::move(on_frame),
                                 StepperFactory(make_default_stepper), LoopTiming{});
  co_await std::move(stream);
}

}  // namespace media
