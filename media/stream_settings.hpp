// The stream settings the media side works with. The host fills this record from
// its quality levels; media only reads and adjusts it.
#pragma once

#include <cstdint>
#include <string>

namespace media {

struct StreamProfile {
  std::string video_content_hint = "text";
  std::string audio_content_hint = "music";
  // Above 50: kilobits per second; otherwise megabits per second.
  double max_bitrate = 6000.0;
  // Above 2: a target height in pixels; otherwise a ratio of the source height.
  double resolution = 1440.0;
  std::uint32_t max_framerate = 30;
};

// Bits per second of a profile: kbps or Mbps by magnitude, negative as 0,
// saturated to 32 bits, then clamped to 500,000..25,000,000.
std::uint32_t profile_bitrate_bps(const StreamProfile& profile);

// Frame rate of a profile: 0 becomes 1, above 120 becomes 120.
std::uint32_t profile_framerate(const StreamProfile& profile);

// Members compared exactly (a NaN never equals anything).
bool same_profile(const StreamProfile& a, const StreamProfile& b);

}  // namespace media
