#include "media/encoder_pipeline.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/async/oneshot.hpp"
#include "common/async/task.hpp"
#include "media/probes.hpp"
#include "media/tests/fake_capture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/process_usage.hpp"
#include "tests/support/run.hpp"

namespace {

using namespace std::chrono_literals;
using namespace media_test;
using media::EncoderKind;
using media::EncoderPipeline;
using media::MediaController;
using media::VideoCodec;

// A picture that differs from frame to frame (a moving gradient), so encoders see motion.
std::vector<std::uint8_t> pattern(std::uint32_t w, std::uint32_t h, int phase) {
  std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &out[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 3 + phase * 7);
      p[1] = static_cast<std::uint8_t>(y * 5 + phase * 3);
      p[2] = static_cast<std::uint8_t>((x ^ y) + phase * 11);
      p[3] = 255;
    }
  return out;
}

// Records the lines the media side logs.
struct LogRecorder {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  LogRecorder() {
    auto l = lines;
    auto m = mu;
    media::set_log_sink([l, m](media::LogLevel, std::string_view, std::string_view line) {
      std::lock_guard lock(*m);
      l->emplace_back(line);
    });
  }
  ~LogRecorder() { media::set_log_sink({}); }
  int count(std::string_view needle) const {
    std::lock_guard lock(*mu);
    int n = 0;
    for (const auto& s : *lines) n += s.find(needle) != std::string::npos;
    return n;
  }
};

// A scriptable hardware encoder backend.
struct FakeTransform final : media::hardware::Transform {
  struct Script {
    bool stall = false;  // no event ever comes
    std::vector<std::uint8_t> output{0, 0, 0, 5, 0x65, 1, 2, 3, 4};
    std::vector<std::uint8_t> header;
    int forced = 0, inputs = 0, bitrate_sets = 0, ended = 0;
  };
  explicit FakeTransform(std::shared_ptr<Script> s) : script(std::move(s)) {}
  std::vector<std::uint8_t> sequence_header() override { return script->header; }
  bool has_codec_api() override { return true; }
  void force_keyframe() override { ++script->forced; }
  void set_mean_bitrate(std::uint32_t) override { ++script->bitrate_sets; }
  std::size_t discard_events() override { return 0; }
  common::Result<void> process_input(std::span<const std::uint8_t>, std::int64_t, std::int64_t) override {
    ++script->inputs;
    return {};
  }
  common::Result<bool> wait_event(std::chrono::milliseconds d) override {
    if (script->stall) {
      std::this_thread::sleep_for(d);
      return common::Error(common::ErrorKind::timed_out, "no event");
    }
    return true;
  }
  media::hardware::OutputStatus process_output(std::vector<std::uint8_t>& out, std::string&) override {
    out = script->output;
    return media::hardware::OutputStatus::Sample;
  }
  common::Result<void> accept_output_type() override { return {}; }
  void end_stream() override { ++script->ended; }
  std::shared_ptr<Script> script;
};

struct FakeHardware final : media::hardware::Backend {
  bool h264_builds = true, av1_builds = true;
  std::shared_ptr<FakeTransform::Script> script = std::make_shared<FakeTransform::Script>();
  int opens = 0;
  bool adapter_present() override { return true; }
  common::Result<std::unique_ptr<media::hardware::Transform>> open(media::hardware::Codec codec,
                                                                   std::uint32_t, std::uint32_t,
                                                                   std::uint32_t, std::uint32_t) override {
    ++opens;
    const bool ok = codec == media::hardware::Codec::Av1 ? av1_builds : h264_builds;
    if (!ok) return common::Error("no such transform");
    return std::unique_ptr<media::hardware::Transform>(std::make_unique<FakeTransform>(script));
  }
};

struct PipelineFixture : ::testing::Test {
  FakeBackend* capture = nullptr;
  std::unique_ptr<EncoderPipeline> pipeline;
  MediaController controller{media::StreamProfile{}, std::make_shared<media::ActivityLease>(false, 10'000)};
  std::uint32_t w = 320, h = 240;

  void SetUp() override {
    media::hardware::install_backend_for_test(nullptr);
    pipeline = make_pipeline();
    controller.set_capture_target(media::VideoTarget::screen());
  }
  void TearDown() override { media::hardware::install_backend_for_test(nullptr); }

  std::unique_ptr<EncoderPipeline> make_pipeline() {
    auto b = std::make_unique<FakeBackend>();
    capture = b.get();
    capture->script->width = w;
    capture->script->height = h;
    return std::make_unique<EncoderPipeline>(std::move(b));
  }
  void push(int phase) { capture->script->frames.push_back(pattern(w, h, phase)); }
  media::EncodedFrame step() {
    auto out = pipeline->capture_next(controller);
    EXPECT_TRUE(out.frame) << (out.error ? *out.error : "idle");
    return out.frame ? *out.frame : media::EncodedFrame{};
  }
};

TEST_F(PipelineFixture, Vp9FramesWhileMovingThenOneByteFramesOnceStill) {
  controller.set_codec(1);
  for (int i = 0; i < 4; ++i) {
    push(i);
    auto f = step();
    EXPECT_EQ(f.codec, VideoCodec::Vp9);
    EXPECT_GT(f.data->size(), 1u);
    EXPECT_EQ(f.width, w);
    EXPECT_EQ(f.duration, std::chrono::nanoseconds(1'000'000'000 / 30));
    if (i == 0) {
      EXPECT_TRUE(f.is_keyframe);
    }
  }
  // Still: eight more encoded frames, then the one-byte show-existing packet.
  for (int i = 1; i <= 12; ++i) {
    auto f = step();
    if (i < 9) {
      EXPECT_GT(f.data->size(), 1u) << i;
    } else {
      EXPECT_EQ(f.data->size(), 1u) << i;
    }
    EXPECT_FALSE(f.is_keyframe) << i;
  }
  // A keyframe request encodes a real keyframe and restarts the count.
  controller.force_keyframe();
  auto key = step();
  EXPECT_TRUE(key.is_keyframe);
  EXPECT_GT(key.data->size(), 1u);
  EXPECT_GT(step().data->size(), 1u);
}

TEST_F(PipelineFixture, SizeChangeRebuildsRateChangeDoesNot) {
  w = 1280;
  h = 720;
  pipeline = make_pipeline();
  controller.set_codec(1);
  push(0);
  auto first = step();
  EXPECT_EQ(first.width, 1280u);
  EXPECT_EQ(pipeline->builds(), 1u);
  controller.set_max_framerate(15);
  push(1);
  auto slower = step();
  EXPECT_EQ(pipeline->builds(), 1u);
  EXPECT_EQ(slower.duration, std::chrono::nanoseconds(1'000'000'000 / 15));
  controller.set_resolution_ratio(0.5);
  push(2);
  auto smaller = step();
  EXPECT_EQ(pipeline->builds(), 2u);
  EXPECT_EQ(smaller.width, 640u);
  EXPECT_EQ(smaller.height, 360u);
  EXPECT_TRUE(smaller.is_keyframe);
}

TEST_F(PipelineFixture, CodecChangeDropsTheEncoderAndLogsVp9Once) {
  LogRecorder log;
  push(0);
  EXPECT_EQ(step().codec, VideoCodec::H264);
  EXPECT_EQ(pipeline->encoder_kind(), EncoderKind::OpenH264);
  controller.set_codec(1);
  push(1);
  EXPECT_EQ(step().codec, VideoCodec::Vp9);
  push(2);
  step();
  EXPECT_EQ(log.count("VP9 Screen-Content encoder active: 320x240 @ 30fps"), 1);
}

TEST_F(PipelineFixture, Av1WithoutAnAv1EncoderIsNeverLabelledAv1) {
  EXPECT_FALSE(media::hardware_av1_available());
  EXPECT_FALSE(media::av1_encoder_available());
  controller.set_codec(2);
  for (int i = 0; i < 3; ++i) {
    push(i);
    auto f = step();
    EXPECT_EQ(f.codec, VideoCodec::Vp9);
  }
  EXPECT_EQ(pipeline->builds(), 1u);  // the VP9 stream is kept, not rebuilt per frame
}

TEST_F(PipelineFixture, HardwareH264BuildFailureFallsBackToOpenH264LoggedOncePerProcess) {
  auto hw = std::make_shared<FakeHardware>();
  hw->h264_builds = false;
  media::hardware::install_backend_for_test(hw);
  EXPECT_FALSE(media::hardware_h264_unavailable());
  LogRecorder log;
  push(0);
  auto f = step();
  EXPECT_EQ(f.codec, VideoCodec::H264);
  EXPECT_EQ(pipeline->encoder_kind(), EncoderKind::OpenH264);
  EXPECT_TRUE(media::hardware_h264_unavailable());
  // A later session goes straight to OpenH264, without another line.
  auto later = make_pipeline();
  capture->script->frames.push_back(pattern(w, h, 1));
  auto out = later->capture_next(controller);
  ASSERT_TRUE(out.frame);
  EXPECT_EQ(later->encoder_kind(), EncoderKind::OpenH264);
  EXPECT_EQ(log.count("Hardware H.264 encoder unavailable (No hardware"), 0);
  EXPECT_EQ(log.count("Hardware H.264 encoder unavailable (no such transform); using multi-threaded AVX2 OpenH264"), 1);
  EXPECT_EQ(hw->opens, 1);
}

TEST_F(PipelineFixture, StalledHardwareEncodeFallsBackOnTheSameFrame) {
  auto hw = std::make_shared<FakeHardware>();
  hw->script->stall = true;
  media::hardware::install_backend_for_test(hw);
  LogRecorder log;
  push(0);
  const auto conversions = pipeline->conversions();
  auto f = step();
  EXPECT_EQ(f.codec, VideoCodec::H264);
  EXPECT_GT(f.data->size(), 4u);
  EXPECT_EQ(pipeline->encoder_kind(), EncoderKind::OpenH264);
  EXPECT_EQ(log.count("Hardware frame encode failed: Timed out waiting for output from hardware H.264 encoder"), 1);
  EXPECT_EQ(pipeline->conversions(), conversions + 2);  // NV12 for the hardware, then I420
  EXPECT_TRUE(media::hardware_h264_unavailable());
}

TEST_F(PipelineFixture, HardwareOutputIsFixedUpAndAFormatSwitchConvertsAgain) {
  auto hw = std::make_shared<FakeHardware>();
  media::hardware::install_backend_for_test(hw);
  push(0);
  auto f = step();
  EXPECT_EQ(pipeline->encoder_kind(), EncoderKind::HardwareH264);
  EXPECT_EQ(*f.data, (std::vector<std::uint8_t>{0, 0, 0, 1, 0x65, 1, 2, 3, 4}));
  EXPECT_EQ(hw->script->forced, 1);  // the first frame asks for a keyframe
  const auto conversions = pipeline->conversions();
  // Same picture, another encoder format: the I420 buffer is filled, not reused stale.
  controller.set_codec(1);
  auto g = step();
  EXPECT_EQ(g.codec, VideoCodec::Vp9);
  EXPECT_EQ(pipeline->conversions(), conversions + 1);
}

TEST_F(PipelineFixture, HardwareAv1FramesCarryTheSequenceHeaderWhenForced) {
  auto hw = std::make_shared<FakeHardware>();
  // A sequence header OBU (type 1, with size) and a frame OBU (type 6) of 2 bytes.
  hw->script->header = {0x0a, 0x01, 0xaa};
  hw->script->output = {0x32, 0x02, 0xbb, 0xcc};
  media::hardware::install_backend_for_test(hw);
  EXPECT_TRUE(media::hardware_av1_available());
  controller.set_codec(2);
  push(0);
  auto f = step();
  EXPECT_EQ(f.codec, VideoCodec::Av1);
  EXPECT_EQ(*f.data, (std::vector<std::uint8_t>{0x0a, 0x01, 0xaa, 0x32, 0x02, 0xbb, 0xcc}));
  push(1);
  auto g = step();
  EXPECT_EQ(*g.data, (std::vector<std::uint8_t>{0x32, 0x02, 0xbb, 0xcc}));
  EXPECT_FALSE(g.is_keyframe);
}

TEST_F(PipelineFixture, MisSizedPictureIsAnErrorNotTheLastPicture) {
  capture->start_fails = true;
  capture->fallback_picture = pattern(64, 64, 0);
  controller.set_codec(1);
  capture->script->width = 64;
  ASSERT_TRUE(pipeline->capture_next(controller).frame);
  capture->fallback_picture.resize(100);
  auto out = pipeline->capture_next(controller);
  EXPECT_FALSE(out.frame);
  ASSERT_TRUE(out.error);
  EXPECT_NE(out.error->find("wrong size"), std::string::npos) << *out.error;
  // The keyframe asked for during the failed step is not lost.
  controller.force_keyframe();
  capture->fallback_picture.resize(100);
  EXPECT_TRUE(pipeline->capture_next(controller).error);
  EXPECT_TRUE(controller.keyframe_requested());
}

TEST_F(PipelineFixture, InactiveLeaseClosesTheSessionAndKeepsTheEncoder) {
  auto lease = std::make_shared<media::ActivityLease>(true, 10'000);
  MediaController watched{media::StreamProfile{}, lease};
  watched.set_codec(1);
  watched.set_capture_target(VideoTarget::screen());
  push(0);
  ASSERT_TRUE(pipeline->capture_next(watched).frame);
  EXPECT_TRUE(pipeline->capture().has_session());
  lease->set_controller_state(false, false);
  EXPECT_TRUE(pipeline->capture_next(watched).is_idle());
  EXPECT_FALSE(pipeline->capture().has_session());
  lease->set_controller_state(true, true);
  push(1);
  ASSERT_TRUE(pipeline->capture_next(watched).frame);
  EXPECT_EQ(pipeline->builds(), 1u);
  EXPECT_EQ(capture->starts, 2);
  // No target: idle, and no session held.
  watched.clear_capture_target();
  EXPECT_TRUE(pipeline->capture_next(watched).is_idle());
  EXPECT_FALSE(pipeline->capture().has_session());
}

TEST(HardwareFixups, Table) {
  using media::hardware::h264_annex_b;
  EXPECT_EQ(h264_annex_b(std::vector<std::uint8_t>{0, 0, 0, 5, 1, 2, 3, 4, 5}),
            (std::vector<std::uint8_t>{0, 0, 0, 1, 1, 2, 3, 4, 5}));
  EXPECT_EQ(h264_annex_b(std::vector<std::uint8_t>{0, 0, 1, 9}), (std::vector<std::uint8_t>{0, 0, 1, 9}));
  // A length past the end stops the conversion; the rest goes unchanged.
  EXPECT_EQ(h264_annex_b(std::vector<std::uint8_t>{0, 0, 0, 1, 7, 0, 0, 0, 9, 1}),
            (std::vector<std::uint8_t>{0, 0, 0, 1, 7, 0, 0, 0, 9, 1}));
  EXPECT_TRUE(h264_annex_b(std::vector<std::uint8_t>{1, 2}).empty());

  std::vector<std::uint8_t> wrapped(32, 0);
  wrapped[0] = 'D', wrapped[1] = 'K', wrapped[2] = 'I', wrapped[3] = 'F', wrapped[6] = 32;
  const std::vector<std::uint8_t> frame_header{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  wrapped.insert(wrapped.end(), frame_header.begin(), frame_header.end());
  wrapped.push_back(0x32);
  wrapped.push_back(0x00);
  const auto stripped = media::hardware::av1_strip_container(wrapped);
  EXPECT_EQ(std::vector<std::uint8_t>(stripped.begin(), stripped.end()), (std::vector<std::uint8_t>{0x32, 0x00}));
  EXPECT_TRUE(media::hardware::av1_has_sequence_header(std::vector<std::uint8_t>{0x32, 0x00, 0x0a, 0x00}));
  EXPECT_FALSE(media::hardware::av1_has_sequence_header(std::vector<std::uint8_t>{0x32, 0x05, 0x0a}));
  EXPECT_EQ(media::hardware::gop_size(30), 60u);
  EXPECT_EQ(media::hardware::gop_size(15), 60u);
  EXPECT_EQ(media::hardware::gop_size(60), 120u);
}

TEST(AreaBitrate, Table) {
  EXPECT_EQ(media::area_bitrate(6'000'000, 640, 360), 3'000'000u);
  EXPECT_EQ(media::area_bitrate(6'000'000, 3840, 2160), 6'000'000u);
  EXPECT_EQ(media::area_bitrate(500'000, 640, 360), 300'000u);
  EXPECT_EQ(media::area_bitrate(500'000, 1920, 1080), 500'000u);
  EXPECT_EQ(media::even_encode_side(1), 2u);
  EXPECT_EQ(media::even_encode_side(3), 2u);
  EXPECT_EQ(media::even_encode_side(1921), 1920u);
}

// ---- the thread and the one-slot channel ----

struct CountingStepper final : media::FrameStepper {
  std::shared_ptr<std::atomic<int>> released;
  std::shared_ptr<std::string> thread_name;
  int produced = 0;
  media::StepOutcome capture_next(MediaController&) override {
    if (produced == 0) {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      *thread_name = name;
    }
    media::EncodedFrame f;
    f.data = std::make_shared<const std::vector<std::uint8_t>>(1, static_cast<std::uint8_t>(produced++));
    f.codec = VideoCodec::Vp9;
    return media::StepOutcome::of(std::move(f));
  }
  ~CountingStepper() override { ++*released; }
};

TEST(VideoStream, FramesArriveInOrderOnANamedThreadAndLeavingStopsIt) {
  boost::asio::io_context io;
  auto released = std::make_shared<std::atomic<int>>(0);
  auto name = std::make_shared<std::string>();
  MediaController controller{media::StreamProfile{}, std::make_shared<media::ActivityLease>(false, 1000)};
  controller.set_max_framerate(120);
  std::vector<int> seen;
  auto handler = [&](media::EncodedFrame f) -> boost::asio::awaitable<void> {
    seen.push_back((*f.data)[0]);
    if (seen.size() == 5) throw std::runtime_error("enough");
    co_return;
  };
  auto factory = [released, name]() -> std::unique_ptr<media::FrameStepper> {
    auto s = std::make_unique<CountingStepper>();
    s->released = released;
    s->thread_name = name;
    return s;
  };
  EXPECT_THROW(test_support::run(io, media::run_video_stream(controller, handler, factory, {}), 10s),
               std::runtime_error);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
  // Leaving the stream joined the capture thread, which released its stepper there.
  EXPECT_EQ(released->load(), 1) << "the capture thread did not end";
  EXPECT_EQ(*name, "qv_tandry-captu");

  // The same when the stream's task is aborted while it waits for a frame.
  auto [first_tx, first_rx] = common::async::oneshot<int>();
  auto waiting = [tx = std::make_shared<common::async::OneshotSender<int>>(std::move(first_tx))](
                     media::EncodedFrame) -> boost::asio::awaitable<void> {
    (void)tx->send(1);
    co_return;
  };
  auto task = common::async::spawn(io.get_executor(), media::run_video_stream(controller, waiting, factory, {}));
  EXPECT_EQ(test_support::run(io, first_rx.recv(), 10s), 1);
  task.abort();
  auto ended = test_support::run(io, task.join(), 10s);
  EXPECT_EQ(ended.error().kind(), common::ErrorKind::aborted);
  EXPECT_EQ(released->load(), 2) << "the aborted stream's capture thread did not end";
}

TEST(VideoStream, ErrorsAndIdleStepsPauseWithoutFrames) {
  struct Failing final : media::FrameStepper {
    std::shared_ptr<std::atomic<int>> steps;
    media::StepOutcome capture_next(MediaController&) override {
      ++*steps;
      return media::StepOutcome::failed("no display");
    }
  };
  LogRecorder log;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto channel = common::async::bounded_channel<media::EncodedFrame>(1);
  MediaController controller{media::StreamProfile{}, std::make_shared<media::ActivityLease>(false, 1000)};
  auto steps = std::make_shared<std::atomic<int>>(0);
  auto stepper = std::make_unique<Failing>();
  stepper->steps = steps;
  std::thread t([&, s = std::move(stepper)]() mutable {
    media::run_capture_loop(stop, controller, std::move(channel.sender), std::move(s),
                            {.after_error = 1ms, .idle_watching = 1ms, .idle_other = 1ms});
  });
  test_support::eventually([&] { return steps->load() >= 3; });
  media::request_stop(*stop);
  t.join();
  EXPECT_GE(steps->load(), 3);
  EXPECT_GE(log.count("Capture tick skipped: no display"), 3);
  EXPECT_FALSE(channel.receiver.try_recv());
}

// Buffers as an encoder holds them: many blocks below the size glibc maps on its own, made and
// touched on the capture thread, freed when the stepper is released. A small block made after
// them outlives the stepper, so the freed space is not at the top of the thread's heap and glibc
// would keep it.
struct BufferStepper final : media::FrameStepper {
  static constexpr std::size_t kBlock = 16 * 1024;
  static constexpr std::size_t kBlocks = 3072;  // 48 MiB
  std::shared_ptr<std::atomic<bool>> stop;
  void** pin = nullptr;
  std::vector<void*> blocks;
  media::StepOutcome capture_next(MediaController&) override {
    if (blocks.empty()) {
      blocks.reserve(kBlocks);
      for (std::size_t i = 0; i < kBlocks; ++i) {
        blocks.push_back(std::malloc(kBlock));
        std::memset(blocks.back(), 0x5a, kBlock);
      }
      *pin = std::malloc(64);
      media::request_stop(*stop);
    }
    return media::StepOutcome::idle();
  }
  ~BufferStepper() override {
    for (void* b : blocks) std::free(b);
  }
};

TEST(VideoStream, WhatTheStepperFreedIsGivenBackWhenTheThreadEnds) {
  if (test_support::kAddressSanitizer) GTEST_SKIP() << "the sanitizer's quarantine keeps freed memory resident";
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto channel = common::async::bounded_channel<media::EncodedFrame>(1);
  MediaController controller{media::StreamProfile{}, std::make_shared<media::ActivityLease>(false, 1000)};
  void* pin = nullptr;
  auto stepper = std::make_unique<BufferStepper>();
  stepper->stop = stop;
  stepper->pin = &pin;
  const auto before = test_support::process_usage().rss_kib;
  std::thread t([&, s = std::move(stepper)]() mutable {
    media::run_capture_loop(stop, controller, std::move(channel.sender), std::move(s),
                            {.after_error = 1ms, .idle_watching = 1ms, .idle_other = 1ms});
  });
  t.join();
  const auto after = test_support::process_usage().rss_kib;
  std::free(pin);
  ASSERT_NE(pin, nullptr);
  // 48 MiB were resident while the stepper held them.
  EXPECT_LT(after, before + 16 * 1024) << "resident before: " << before << " KiB, after: " << after << " KiB";
}

}  // namespace
