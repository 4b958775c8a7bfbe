#include "media/media_controller.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using media::AdaptiveRateState;
using media::MediaController;
using media::StreamProfile;

// A monotonic clock the test moves by hand.
struct FakeClock {
  std::shared_ptr<media::MonoTime> now = std::make_shared<media::MonoTime>(media::MonoTime{} + 1000s);
  media::MonoClock fn() const {
    auto p = now;
    return [p] { return *p; };
  }
  void advance(std::chrono::milliseconds d) { *now += d; }
};

struct FakeWall {
  std::shared_ptr<std::optional<std::uint64_t>> now =
      std::make_shared<std::optional<std::uint64_t>>(1'000'000);
  media::WallClockMs fn() const {
    auto p = now;
    return [p] { return *p; };
  }
};

StreamProfile balanced() { return StreamProfile{"text", "music", 6000, 1440, 30}; }

MediaController make(FakeClock& clock, StreamProfile profile = balanced()) {
  return MediaController(std::move(profile), std::make_shared<media::ActivityLease>(true, 30000),
                         clock.fn());
}

struct Report {
  double loss;
  std::optional<std::uint32_t> rtt;
  std::optional<std::uint32_t> remb;
  double bitrate_scale;
  double framerate_scale;
  std::optional<std::uint32_t> cap;
};

// Each sequence starts from a fresh state; after every report the scales and cap must be
// exactly as listed.
TEST(MediaAdaptiveRate, FeedbackSequences) {
  const std::vector<std::pair<std::string, std::vector<Report>>> sequences = {
      {"congested loss repeated",
       {{0.5, {}, {}, 0.75, 0.8, {}},
        {0.5, {}, {}, 0.5625, 0.64, {}},
        {0.5, {}, {}, 0.421875, 0.512, {}},
        {0.5, {}, {}, 0.31640625, 0.4096, {}},
        {0.5, {}, {}, 0.2373046875, 0.32768, {}},
        {0.5, {}, {}, 0.177978515625, 0.262144, {}},
        {0.5, {}, {}, 0.15, 0.25, {}},
        {0.5, {}, {}, 0.15, 0.25, {}}}},
      {"congested by rtt then strained floors lift",
       {{0.0, 261, {}, 0.75, 0.8, {}},
        {0.0, 261, {}, 0.5625, 0.64, {}},
        {0.0, 261, {}, 0.421875, 0.512, {}},
        {0.0, 261, {}, 0.31640625, 0.4096, {}},
        {0.0, 261, {}, 0.2373046875, 0.32768, {}},
        {0.0, 261, {}, 0.177978515625, 0.262144, {}},
        {0.0, 261, {}, 0.15, 0.25, {}},
        {0.05, {}, {}, 0.25, 0.5, {}}}},
      {"strained",
       {{0.03, {}, {}, 0.9, 0.9, {}}, {0.0, 151, {}, 0.81, 0.81, {}}, {0.0, 150, {}, 0.81, 0.81, {}}}},
      {"good raises and stops at one",
       {{0.5, {}, {}, 0.75, 0.8, {}},
        {0.0, 99, {}, 0.8, 0.9, {}},
        {0.01, 0, {}, 0.85, 1.0, {}},
        {0.0, 100, {}, 0.85, 1.0, {}},
        {0.015, 10, {}, 0.85, 1.0, {}},
        {0.0, {}, {}, 0.9, 1.0, {}},
        {0.0, {}, {}, 0.95, 1.0, {}},
        {0.0, {}, {}, 1.0, 1.0, {}},
        {0.0, {}, {}, 1.0, 1.0, {}}}},
      {"loss outside 0..1 is clamped",
       {{-0.3, {}, {}, 1.0, 1.0, {}}, {1.7, {}, {}, 0.75, 0.8, {}}}},
      {"receiver estimate caps",
       {{0.0, {}, 199'999, 1.0, 1.0, {}},
        {0.0, {}, 200'000, 1.0, 1.0, 200'000},
        {0.0, {}, 20'000'000, 1.0, 1.0, 20'000'000},
        {0.0, {}, {}, 1.0, 1.0, 22'150'000},
        {0.0, {}, {}, 1.0, 1.0, 24'515'000},
        {0.0, {}, {}, 1.0, 1.0, {}}}},
      {"cap only rises on good reports",
       {{0.0, {}, 1'000'000, 1.0, 1.0, 1'000'000},
        {0.0, 120, {}, 1.0, 1.0, 1'000'000},
        {0.5, {}, {}, 0.75, 0.8, 1'000'000},
        {0.0, 50, {}, 0.8, 0.9, 1'250'000},
        {0.0, 50, 300'000, 0.85, 1.0, 300'000}}},
  };
  for (const auto& [name, reports] : sequences) {
    SCOPED_TRACE(name);
    AdaptiveRateState state;
    for (std::size_t i = 0; i < reports.size(); ++i) {
      SCOPED_TRACE("report " + std::to_string(i));
      const Report& r = reports[i];
      media::apply_network_feedback(state, r.loss, r.rtt, r.remb, {});
      EXPECT_NEAR(state.bitrate_scale, r.bitrate_scale, 1e-12);
      EXPECT_NEAR(state.framerate_scale, r.framerate_scale, 1e-12);
      EXPECT_EQ(state.remb_cap_bps, r.cap);
    }
  }
}

TEST(MediaAdaptiveRate, CaptureSettingsApplyScalesFloorsAndCap) {
  struct Case {
    StreamProfile profile;
    double bitrate_scale, framerate_scale;
    std::optional<std::uint32_t> cap;
    double max_bitrate;
    std::uint32_t fps;
  };
  const std::vector<Case> cases = {
      {balanced(), 1.0, 1.0, {}, 6000.0, 30},
      {balanced(), 0.5, 0.5, {}, 3000.0, 15},
      {balanced(), 0.5, 0.25, {}, 3000.0, 15},      // fps floor 15
      {{"text", "music", 6000, 1440, 10}, 1.0, 0.25, {}, 6000.0, 10},  // 10 fps profile stays
      {{"text", "music", 2000, 1080, 60}, 0.15, 0.6, {}, 300.0, 36},    // 300 kbps floor
      {balanced(), 1.0, 1.0, 2'500'000, 2500.0, 30},
      {balanced(), 1.0, 1.0, 200'000, 300.0, 30},   // cap floor 300 kbps
      {balanced(), 0.25, 1.0, 4'000'000, 1500.0, 30},
      {{"text", "music", 40000, 2160, 500}, 1.0, 1.0, 30'000'000, 25000.0, 120},
      {{"text", "music", 0.75, 1, 0}, 1.0, 1.0, {}, 750.0, 1},  // Mbps form, fps 0 -> 1
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    AdaptiveRateState state;
    state.bitrate_scale = c.bitrate_scale;
    state.framerate_scale = c.framerate_scale;
    state.remb_cap_bps = c.cap;
    const StreamProfile out = media::adapted_settings(c.profile, state);
    EXPECT_DOUBLE_EQ(out.max_bitrate, c.max_bitrate);
    EXPECT_EQ(out.max_framerate, c.fps);
    EXPECT_EQ(out.resolution, c.profile.resolution);
    EXPECT_EQ(out.video_content_hint, c.profile.video_content_hint);
  }
}

TEST(MediaKeyframes, FirstFrameIsKeyAndRequestsAreRateLimited) {
  FakeClock clock;
  MediaController mc = make(clock);
  EXPECT_TRUE(mc.take_keyframe_request());  // no request needed for the first frame
  EXPECT_FALSE(mc.take_keyframe_request());

  clock.advance(100ms);
  mc.request_keyframe();  // within 300 ms of the last keyframe
  EXPECT_FALSE(mc.keyframe_requested());
  EXPECT_TRUE(mc.keyframe_pending());
  clock.advance(150ms);
  EXPECT_FALSE(mc.take_keyframe_request());  // 250 ms: still pending
  EXPECT_TRUE(mc.keyframe_pending());
  clock.advance(50ms);
  EXPECT_TRUE(mc.take_keyframe_request());  // 300 ms: served
  EXPECT_FALSE(mc.keyframe_pending());

  clock.advance(400ms);
  mc.request_keyframe();
  EXPECT_TRUE(mc.keyframe_requested());
  EXPECT_FALSE(mc.keyframe_pending());
  // A request while one is still set changes nothing.
  mc.request_keyframe();
  EXPECT_TRUE(mc.keyframe_requested());
  EXPECT_FALSE(mc.keyframe_pending());
  EXPECT_TRUE(mc.take_keyframe_request());
}

TEST(MediaKeyframes, IntervalIsLongerWhileBitrateIsCutAndEncoderKeysServePending) {
  FakeClock clock;
  MediaController mc = make(clock);
  EXPECT_TRUE(mc.take_keyframe_request());
  mc.update_network_feedback(0.5, {}, {});  // bitrate scale 0.75
  EXPECT_EQ(mc.keyframe_min_interval(), 900ms);
  clock.advance(500ms);
  mc.request_keyframe();
  EXPECT_TRUE(mc.keyframe_pending());
  EXPECT_FALSE(mc.take_keyframe_request());
  // A keyframe the encoder made on its own serves the pending request.
  mc.finish_encoded_frame(false, true, false);
  EXPECT_FALSE(mc.keyframe_pending());
  clock.advance(900ms);
  mc.request_keyframe();
  EXPECT_TRUE(mc.keyframe_requested());
  // A forced frame that came back empty is retried on the next frame.
  EXPECT_TRUE(mc.take_keyframe_request());
  mc.finish_encoded_frame(true, false, true);
  EXPECT_TRUE(mc.keyframe_requested());
}

TEST(MediaController, CodecTargetAndQualitySetters) {
  FakeClock clock;
  MediaController mc = make(clock);
  ASSERT_TRUE(mc.take_keyframe_request());
  mc.set_codec(2);
  EXPECT_TRUE(mc.take_keyframe_request());
  mc.set_codec(2);
  EXPECT_FALSE(mc.keyframe_requested());
  mc.set_codec(1);
  EXPECT_TRUE(mc.take_keyframe_request());
  EXPECT_EQ(mc.codec(), media::VideoCodec::Vp9);
  mc.set_codec(7);
  EXPECT_EQ(mc.codec(), media::VideoCodec::H264);
  ASSERT_TRUE(mc.take_keyframe_request());

  // Same resolution: no keyframe, no reset.
  mc.update_network_feedback(0.5, {}, 1'000'000);
  mc.set_resolution_ratio(1440);
  EXPECT_FALSE(mc.keyframe_requested());
  EXPECT_EQ(mc.adaptive().bitrate_scale, 0.75);
  // New bitrate: reset, but no keyframe.
  mc.set_max_bitrate(3000);
  EXPECT_FALSE(mc.keyframe_requested());
  EXPECT_EQ(mc.adaptive().bitrate_scale, 1.0);
  EXPECT_EQ(mc.adaptive().remb_cap_bps, std::nullopt);
  EXPECT_EQ(media::capture_settings(mc).max_bitrate, 3000.0);
  // New resolution: keyframe and reset.
  mc.update_network_feedback(0.5, {}, {});
  mc.set_resolution_ratio(0.5);
  EXPECT_TRUE(mc.keyframe_requested());
  EXPECT_EQ(mc.adaptive().framerate_scale, 1.0);
  EXPECT_EQ(mc.profile().resolution, 0.5);
  // A NaN never equals the stored value, so it resets.
  mc.update_network_feedback(0.5, {}, {});
  mc.set_max_bitrate(std::nan(""));
  EXPECT_EQ(mc.adaptive().bitrate_scale, 1.0);
  mc.set_max_framerate(60);
  EXPECT_EQ(mc.profile().max_framerate, 60u);

  // Targets are kept as given; setting one forces a keyframe and renews the lease.
  ASSERT_TRUE(mc.take_keyframe_request());
  mc.lease()->set_controller_state(true, false);
  mc.set_capture_target(media::VideoTarget::of_window(42));
  EXPECT_TRUE(mc.keyframe_requested());
  EXPECT_TRUE(mc.lease()->is_active());
  MediaController copy = mc;
  ASSERT_TRUE(copy.capture_target().has_value());
  EXPECT_EQ(*copy.capture_target(), media::VideoTarget::of_window(42));
  copy.clear_capture_target();
  EXPECT_FALSE(mc.capture_target().has_value());
}

TEST(MediaActivityLease, StatesAndExpiry) {
  FakeWall wall;
  media::ActivityLease lease(true, 30000, wall.fn());
  EXPECT_TRUE(lease.is_active());
  EXPECT_EQ(lease.expires_at_ms(), 1'030'000u);
  *wall.now = 1'030'000;
  EXPECT_TRUE(lease.is_active());  // at the expiry instant
  *wall.now = 1'030'001;
  EXPECT_FALSE(lease.is_active());
  lease.touch();
  EXPECT_TRUE(lease.is_active());
  EXPECT_FALSE(lease.set_controller_state(true, false));
  EXPECT_FALSE(lease.is_active());
  EXPECT_EQ(lease.expires_at_ms(), 0u);
  EXPECT_TRUE(lease.set_controller_state(true, true));
  EXPECT_TRUE(lease.is_active());
  EXPECT_FALSE(lease.set_controller_state(false, true));
  EXPECT_FALSE(lease.is_active());
  lease.touch();
  *wall.now = std::nullopt;  // clock before the epoch: still active
  EXPECT_TRUE(lease.is_active());

  media::ActivityLease free_running(false, 30000, wall.fn());
  EXPECT_EQ(free_running.expires_at_ms(), 0u);
  free_running.set_controller_state(false, false);
  EXPECT_TRUE(free_running.is_active());
}

TEST(MediaStreamSettings, BitrateAndFramerateOfProfiles) {
  const std::vector<std::pair<double, std::uint32_t>> bitrates = {
      {6000, 6'000'000}, {50, 25'000'000}, {50.5, 500'000}, {2, 2'000'000},
      {-5, 500'000},     {1e12, 25'000'000}, {0.1, 500'000}, {12000, 12'000'000}};
  for (const auto& [value, bps] : bitrates) {
    StreamProfile p = balanced();
    p.max_bitrate = value;
    EXPECT_EQ(media::profile_bitrate_bps(p), bps) << value;
  }
  StreamProfile p = balanced();
  p.max_framerate = 0;
  EXPECT_EQ(media::profile_framerate(p), 1u);
  p.max_framerate = 500;
  EXPECT_EQ(media::profile_framerate(p), 120u);
}

}  // namespace
