#include "host/formats/stream_profile.hpp"

#include <cmath>

#include "common/core/text.hpp"
#include "media/frame_capture.hpp"

namespace stream_profile {
namespace {

// Saturating conversion: NaN gives 0, values are clamped to the u32 range before the
// fraction is dropped.
std::uint32_t to_u32(double x) {
  if (std::isnan(x) || x <= 0) return 0;
  if (x >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(x);
}

}  // namespace

StreamQuality parse_quality(std::string_view name) {
  const std::string_view n = common::text::trim(name);
  if (n == "low" || n == "lowData" || n == "low_data") return StreamQuality::Low;
  if (n == "high" || n == "highDetail" || n == "high_detail") return StreamQuality::High;
  return StreamQuality::Balanced;
}

StreamProfile profile_for_quality(StreamQuality quality) {
  switch (quality) {
    case StreamQuality::Low:
      return {2000.0, 1080.0, 30, "text", "music"};
    case StreamQuality::High:
      return {12000.0, 2160.0, 60, "text", "music"};
    case StreamQuality::Balanced:
      break;
  }
  return {6000.0, 1440.0, 30, "text", "music"};
}

StreamProfile default_profile() { return profile_for_quality(StreamQuality::Balanced); }

std::uint32_t bitrate_bps(const StreamProfile& profile) {
  double x = profile.max_bitrate;
  x = x > 50 ? x * 1000.0 : x * 1000000.0;
  const std::uint32_t bps = to_u32(x);
  if (bps <= 500000u) return 500000u;
  if (bps > 25000000u) return 25000000u;
  return bps;
}

std::uint32_t framerate(const StreamProfile& profile) {
  if (profile.max_framerate == 0) return 1;
  if (profile.max_framerate >= 120) return 120;
  return profile.max_framerate;
}

EncodeSize fit_capture_size(const StreamProfile& profile, std::uint32_t source_width,
                            std::uint32_t source_height) {
  // The capture loop's own rule, so the size the host announces is the size it encodes.
  const auto size = media::fit_capture_size(profile.resolution_ratio, source_width, source_height);
  return {size.width, size.height};
}

}  // namespace stream_profile
