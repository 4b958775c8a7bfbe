#include <gtest/gtest.h>
#include <sched.h>

#include <vector>

#include "media/encoded_data.hpp"
#include "media/openh264_encoder.hpp"
#include "media/vp9_encoder.hpp"

namespace {

std::vector<std::uint8_t> grey_i420(std::uint32_t w, std::uint32_t h, std::uint8_t luma = 90) {
  std::vector<std::uint8_t> f(media::i420_size(w, h), 128);
  std::fill(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(w * h), luma);
  return f;
}

// The encoders take the cores the process may run on (taskset, cpusets), not the
// machine's count: more threads than cores only slows each frame down.
TEST(MediaEncoderThreads, FollowTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  struct Case {
    int cores;
    std::uint32_t threads;
  } cases[] = {{1, 2}, {2, 2}, {3, 3}, {4, 4}, {6, 4}};
  for (const auto& c : cases) {
    if (CPU_COUNT(&saved) < c.cores) continue;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < c.cores; ++cpu)
      if (CPU_ISSET(cpu, &saved)) {
        CPU_SET(cpu, &some);
        ++taken;
      }
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(media::available_parallelism(), static_cast<unsigned>(c.cores));
    EXPECT_EQ(media::encoder_threads(1920 * 1080), c.threads) << c.cores << " cores";
    EXPECT_EQ(media::encoder_threads(639 * 359), 1u);
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

TEST(MediaVp9Encoder, QuantizerThreadsAndSpeedFollowThePicture) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> per1080 = {
      {999, 52}, {1000, 50}, {1999, 50}, {2000, 48}, {3999, 48}, {4000, 42}};
  for (const auto& [kbps, q] : per1080) EXPECT_EQ(vp9_encoder::max_quantizer(1920, 1080, kbps), q) << kbps;
  EXPECT_EQ(vp9_encoder::max_quantizer(3840, 2160, 12000), 48u);
  EXPECT_EQ(vp9_encoder::max_quantizer(1280, 720, 3000), 48u);

  auto small = vp9_encoder::create(639, 359, 30, 1'000'000);
  ASSERT_TRUE(small.ok()) << small.error().message();
  EXPECT_EQ(small->width(), 638u);
  EXPECT_EQ(small->height(), 358u);
  EXPECT_EQ(small->settings().threads, 1u);
  EXPECT_EQ(small->settings().tile_columns_log2, 0u);

  auto wide = vp9_encoder::create(640, 360, 30, 1'000'000);
  ASSERT_TRUE(wide.ok());
  EXPECT_GE(wide->settings().threads, 2u);
  EXPECT_EQ(wide->settings().tile_columns_log2, wide->settings().threads >= 4 ? 2u : 1u);

  auto full_hd = vp9_encoder::create(1920, 1080, 30, 6'000'000);
  ASSERT_TRUE(full_hd.ok());
  EXPECT_EQ(full_hd->settings().speed, 7);
  EXPECT_EQ(full_hd->settings().max_quantizer, 42u);
  auto qhd = vp9_encoder::create(2560, 1440, 30, 40'000'000);
  ASSERT_TRUE(qhd.ok());
  EXPECT_EQ(qhd->settings().speed, 8);
  EXPECT_EQ(qhd->bitrate_bps(), 25'000'000u);

  auto tiny = vp9_encoder::create(3, 1, 0, 0);
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(tiny->width(), 2u);
  EXPECT_EQ(tiny->height(), 2u);
  EXPECT_EQ(tiny->fps(), 1u);
  EXPECT_EQ(tiny->bitrate_bps(), 300'000u);
}

TEST(MediaVp9Encoder, TimestampsRatesAndInputChecks) {
  auto enc = vp9_encoder::create(64, 64, 30, 500'000);
  ASSERT_TRUE(enc.ok());
  const auto frame = grey_i420(64, 64);
  EXPECT_EQ(enc->next_pts(), 0);
  auto first = vp9_encoder::encode(*enc, frame, 0, false);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(first->is_keyframe);
  EXPECT_EQ(enc->next_pts(), 3000);
  for (const auto& [fps, step] : std::vector<std::pair<std::uint32_t, std::int64_t>>{
           {60, 1500}, {120, 750}, {7, 12857}, {500, 750}}) {
    const std::int64_t before = enc->next_pts();
    vp9_encoder::set_rates(*enc, fps, 500'000);
    ASSERT_TRUE(vp9_encoder::encode(*enc, frame, 0, false).ok());
    EXPECT_EQ(enc->next_pts() - before, step) << fps;
  }
  EXPECT_EQ(enc->reconfigurations(), 0u);  // frame-rate changes alone touch no libvpx setting

  vp9_encoder::set_rates(*enc, 30, 3'000'000);
  EXPECT_EQ(enc->reconfigurations(), 1u);
  vp9_encoder::set_rates(*enc, 30, 3'049'000);
  EXPECT_EQ(enc->reconfigurations(), 1u);
  EXPECT_EQ(enc->settings().target_kbps, 3000u);
  vp9_encoder::set_rates(*enc, 30, 3'050'000);
  EXPECT_EQ(enc->reconfigurations(), 2u);
  EXPECT_EQ(enc->settings().target_kbps, 3050u);
  vp9_encoder::set_rates(*enc, 30, 40'000'000);
  EXPECT_EQ(enc->bitrate_bps(), 40'000'000u);

  auto forced = vp9_encoder::encode(*enc, frame, 0, true);
  ASSERT_TRUE(forced.ok());
  EXPECT_TRUE(forced->is_keyframe);
  EXPECT_EQ(enc->show_existing_index(), 0);
  EXPECT_EQ(vp9_encoder::show_existing_frame(*enc).data, std::vector<std::uint8_t>{0x88});
  EXPECT_FALSE(vp9_encoder::show_existing_frame(*enc).is_keyframe);

  const std::vector<std::uint8_t> short_frame(frame.begin(), frame.end() - 1);
  const std::int64_t pts = enc->next_pts();
  auto bad = vp9_encoder::encode(*enc, short_frame, 0, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "I420 buffer too small for 64x64");
  EXPECT_EQ(enc->next_pts(), pts);
}

TEST(MediaVp9Encoder, ShowExistingSlotFollowsRefreshFlags) {
  using B = std::vector<std::uint8_t>;
  EXPECT_EQ(vp9_encoder::next_show_existing_index(5, B{0x87, 0x04, 0x00}, false), 2);
  EXPECT_EQ(vp9_encoder::next_show_existing_index(5, B{0x87, 0x80}, false), 7);
  EXPECT_EQ(vp9_encoder::next_show_existing_index(5, B{0x87, 0x00}, false), 5);
  EXPECT_EQ(vp9_encoder::next_show_existing_index(5, B{0x86, 0x04}, false), 5);
  EXPECT_EQ(vp9_encoder::next_show_existing_index(5, B{0x87}, false), 5);
  EXPECT_EQ(vp9_encoder::next_show_existing_index(5, B{0x87, 0x04}, true), 0);
}

TEST(MediaOpenH264Encoder, ThreadsSlicesAndBitrateLimits) {
  auto wide = media::openh264_create(640, 360, 30, 1'000'000);
  ASSERT_TRUE(wide.ok()) << wide.error().message();
  EXPECT_GE(wide->settings().threads, 2u);
  EXPECT_TRUE(wide->settings().fixed_slices);
  EXPECT_EQ(wide->settings().slices, wide->settings().threads);

  auto small = media::openh264_create(639, 359, 200, 200'000);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->width(), 638u);
  EXPECT_EQ(small->settings().threads, 1u);
  EXPECT_FALSE(small->settings().fixed_slices);
  EXPECT_EQ(small->fps(), 120u);
  EXPECT_EQ(small->bitrate_bps(), 300'000u);
  EXPECT_EQ(small->settings().max_bitrate_bps, 400'000u);

  EXPECT_EQ(media::openh264_max_bitrate(25'000'000), 32'500'000u);
  media::openh264_set_rates(*small, 30, 40'000'000);
  EXPECT_EQ(small->bitrate_bps(), 40'000'000u);
  EXPECT_EQ(small->settings().max_bitrate_bps, 50'000'000u);
  EXPECT_EQ(small->fps(), 30u);
}

TEST(MediaOpenH264Encoder, KeyframesAndInputChecks) {
  auto enc = media::openh264_create(96, 64, 30, 500'000);
  ASSERT_TRUE(enc.ok());
  const auto frame = grey_i420(96, 64);
  auto first = media::openh264_encode(*enc, frame, 0, true);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(first->is_keyframe);
  EXPECT_EQ(enc->forced_intra_requests(), 0u);  // the first frame is an IDR anyway
  ASSERT_GE(first->data.size(), 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(first->data.begin(), first->data.begin() + 4),
            (std::vector<std::uint8_t>{0, 0, 0, 1}));  // Annex B

  auto changed = frame;
  for (int y = 10; y < 20; ++y)
    for (int x = 10; x < 20; ++x) changed[static_cast<std::size_t>(y) * 96 + x] = 100;
  auto second = media::openh264_encode(*enc, changed, 33, false);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->is_keyframe);
  auto forced = media::openh264_encode(*enc, changed, 66, true);
  ASSERT_TRUE(forced.ok());
  EXPECT_TRUE(forced->is_keyframe);
  EXPECT_EQ(enc->forced_intra_requests(), 1u);

  const std::vector<std::uint8_t> short_frame(frame.begin(), frame.end() - 1);
  auto bad = media::openh264_encode(*enc, short_frame, 99, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "I420 buffer too small for 96x64");
}

}  // namespace
