// OpenH264 in screen-content real-time mode: I420 in, Annex B access units out.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/core/error.hpp"
#include "media/encoded_data.hpp"

namespace media {

// What the encoder was initialised with, for logs and tests.
struct OpenH264Settings {
  std::uint32_t threads = 1;
  bool fixed_slices = false;
  std::uint32_t slices = 1;
  std::uint32_t max_bitrate_bps = 0;
  bool single_threaded_retry = false;
};

// Upper bitrate given to the encoder: 1.3 x the target within 400,000..50,000,000.
std::uint32_t openh264_max_bitrate(std::uint32_t bitrate_bps);

class OpenH264Encoder {
public:
  OpenH264Encoder(OpenH264Encoder&&) noexcept;
  OpenH264Encoder& operator=(OpenH264Encoder&&) noexcept;
  ~OpenH264Encoder();

  std::uint32_t width() const;
  std::uint32_t fps() const;
  std::uint32_t bitrate_bps() const;
  const OpenH264Settings& settings() const;
  // Intra refreshes asked of the encoder since it was built.
  std::uint32_t forced_intra_requests() const;

  struct Impl;

private:
  explicit OpenH264Encoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;

  friend common::Result<OpenH264Encoder> openh264_create(std::uint32_t, std::uint32_t,
                                                         std::uint32_t, std::uint32_t);
  friend common::Result<EncodedData> openh264_encode(OpenH264Encoder&,
                                                     std::span<const std::uint8_t>,
                                                     std::uint64_t, bool);
  friend void openh264_set_rates(OpenH264Encoder&, std::uint32_t, std::uint32_t);
};

common::Result<OpenH264Encoder> openh264_create(std::uint32_t width, std::uint32_t height,
                                                std::uint32_t fps, std::uint32_t bitrate_bps);
// `timestamp_ms` is the time since the encoder was built (0 for its first frame).
common::Result<EncodedData> openh264_encode(OpenH264Encoder& encoder,
                                            std::span<const std::uint8_t> i420,
                                            std::uint64_t timestamp_ms, bool force_keyframe);
void openh264_set_rates(OpenH264Encoder& encoder, std::uint32_t fps, std::uint32_t bitrate_bps);

}  // namespace media
