// Stream quality levels, their profiles, and the rules that turn a profile's
// numbers into bitrate, frame rate and encode size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace stream_profile {

enum class StreamQuality { Low, Balanced, High };

struct StreamProfile {
  double max_bitrate = 0;       // > 50: kbit/s; <= 50: Mbit/s
  double resolution_ratio = 0;  // > 2: target height in pixels; <= 2: fraction of the source height
  std::uint32_t max_framerate = 0;
  std::string video_content_hint;
  std::string audio_content_hint;

  friend bool operator==(const StreamProfile&, const StreamProfile&) = default;
};

struct EncodeSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const EncodeSize&, const EncodeSize&) = default;
};

// "low"/"lowData"/"low_data" -> Low, "high"/"highDetail"/"high_detail" -> High, else Balanced.
StreamQuality parse_quality(std::string_view name);
StreamProfile profile_for_quality(StreamQuality quality);
StreamProfile default_profile();

// Bits per second, always within 500,000 .. 25,000,000.
std::uint32_t bitrate_bps(const StreamProfile& profile);
// Frames per second, 1 .. 120.
std::uint32_t framerate(const StreamProfile& profile);
// Encode size for a source: even, at least 64, never above the source unless it is tiny.
EncodeSize fit_capture_size(const StreamProfile& profile, std::uint32_t source_width,
                            std::uint32_t source_height);

}  // namespace stream_profile
