#include "media/stream_settings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace media {

std::uint32_t profile_bitrate_bps(const StreamProfile& profile) {
  const double v = profile.max_bitrate;
  double bps = v > 50.0 ? v * 1000.0 : v * 1'000'000.0;
  if (!(bps > 0.0)) bps = 0.0;  // negative and NaN count as 0
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
  const auto whole = static_cast<std::uint32_t>(std::min(bps, kMax));
  return std::clamp<std::uint32_t>(whole, 500'000, 25'000'000);
}

std::uint32_t profile_framerate(const StreamProfile& profile) {
  return std::clamp<std::uint32_t>(profile.max_framerate, 1, 120);
}

bool same_profile(const StreamProfile& a, const StreamProfile& b) {
  return a.video_content_hint == b.video_content_hint &&
         a.audio_content_hint == b.audio_content_hint && a.max_bitrate == b.max_bitrate &&
         a.resolution == b.resolution && a.max_framerate == b.max_framerate;
}

}  // namespace media
