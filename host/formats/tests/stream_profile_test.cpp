#include "host/formats/stream_profile.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace stream_profile;

TEST(StreamProfile, LevelNames) {
  struct Case {
    const char* name;
    StreamQuality level;
  } cases[] = {
      {"low", StreamQuality::Low},          {"lowData", StreamQuality::Low},
      {"low_data", StreamQuality::Low},     {" low ", StreamQuality::Low},
      {"\u3000low\n", StreamQuality::Low},  {"high", StreamQuality::High},
      {"highDetail", StreamQuality::High},  {"high_detail", StreamQuality::High},
      {"Low", StreamQuality::Balanced},     {"LOW", StreamQuality::Balanced},
      {"medium", StreamQuality::Balanced},  {"", StreamQuality::Balanced},
      {"balanced", StreamQuality::Balanced}, {"low data", StreamQuality::Balanced},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_quality(c.name), c.level) << '"' << c.name << '"';
}

TEST(StreamProfile, ProfileTable) {
  EXPECT_EQ(profile_for_quality(StreamQuality::Low), (StreamProfile{2000.0, 1080.0, 30, "text", "music"}));
  EXPECT_EQ(profile_for_quality(StreamQuality::Balanced),
            (StreamProfile{6000.0, 1440.0, 30, "text", "music"}));
  EXPECT_EQ(profile_for_quality(StreamQuality::High), (StreamProfile{12000.0, 2160.0, 60, "text", "music"}));
  EXPECT_EQ(default_profile(), profile_for_quality(StreamQuality::Balanced));
}

TEST(StreamProfile, Bitrate) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double max_bitrate;
    std::uint32_t bps;
  } cases[] = {
      {0, 500000},           {0.3, 500000},         {-1, 500000},          {-inf, 500000},
      {std::numeric_limits<double>::quiet_NaN(), 500000},
      {0.5, 500000},         {0.6, 600000},         {2.5, 2500000},        {25, 25000000},
      {50, 25000000},        {51, 500000},          {1500, 1500000},       {2000, 2000000},
      {6000, 6000000},       {12000, 12000000},     {30000, 25000000},     {1e300, 25000000},
      {inf, 25000000},       {1234.5678, 1234567},
  };
  for (const auto& c : cases) {
    StreamProfile p = default_profile();
    p.max_bitrate = c.max_bitrate;
    EXPECT_EQ(bitrate_bps(p), c.bps) << c.max_bitrate;
  }
}

TEST(StreamProfile, Framerate) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 1}, {1, 1}, {60, 60}, {119, 119}, {120, 120}, {240, 120}, {4294967295u, 120}};
  for (const auto& [in, out] : cases) {
    StreamProfile p = default_profile();
    p.max_framerate = in;
    EXPECT_EQ(framerate(p), out) << in;
  }
}

TEST(StreamProfile, EncodeSizes) {
  struct Case {
    double ratio;
    std::uint32_t w, h, ew, eh;
  } cases[] = {
      {1440, 1920, 1080, 1920, 1080}, {1080, 2560, 1440, 1920, 1080}, {1080, 3440, 1440, 2580, 1080},
      {2160, 5120, 1440, 3840, 1080}, {2160, 3840, 2160, 3840, 2160}, {1440, 7680, 4320, 2560, 1440},
      {1080, 1920, 1200, 1728, 1080}, {1080, 1080, 1920, 608, 1080},  {0.5, 1920, 1080, 960, 540},
      {0.1, 1920, 1080, 640, 360},    {2.0, 1920, 1080, 1920, 1080},  {2.5, 1920, 1080, 640, 360},
      {1.0, 1365, 767, 1364, 766},    {1080, 50, 30, 64, 64},
      // Beyond the golden table: degenerate inputs stay in range.
      {1080, 0, 0, 64, 64},
      {std::numeric_limits<double>::quiet_NaN(), 1920, 1080, 640, 360},
      {std::numeric_limits<double>::infinity(), 3840, 2160, 3840, 2160},
      {1e9, 4294967295u, 4294967295u, 2160, 2160},
  };
  for (const auto& c : cases) {
    StreamProfile p = default_profile();
    p.resolution_ratio = c.ratio;
    EXPECT_EQ(fit_capture_size(p, c.w, c.h), (EncodeSize{c.ew, c.eh}))
        << c.ratio << " " << c.w << "x" << c.h;
  }
}

}  // namespace
