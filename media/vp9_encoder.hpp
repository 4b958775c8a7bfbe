// libvpx VP9 in real-time screen-content mode, fed with I420 frames.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/core/error.hpp"
#include "media/encoded_data.hpp"

namespace vp9_encoder {

// What the encoder was configured with, for logs and tests.
struct Settings {
  std::uint32_t threads = 1;
  std::uint32_t tile_columns_log2 = 0;
  int speed = 7;
  std::uint32_t target_kbps = 0;
  std::uint32_t max_quantizer = 52;
};

// Largest quantizer for a bitrate, judged per 1080p of picture area.
std::uint32_t max_quantizer(std::uint32_t width, std::uint32_t height, std::uint32_t kbps);

// The reference slot a decoder holds the last shown frame in, after `data` was sent.
std::uint8_t next_show_existing_index(std::uint8_t current, std::span<const std::uint8_t> data,
                                      bool is_keyframe);

class Vp9Encoder {
public:
  Vp9Encoder(Vp9Encoder&&) noexcept;
  Vp9Encoder& operator=(Vp9Encoder&&) noexcept;
  ~Vp9Encoder();

  std::uint32_t width() const;
  std::uint32_t height() const;
  std::uint32_t fps() const;
  std::uint32_t bitrate_bps() const;
  std::int64_t next_pts() const;
  std::uint8_t show_existing_index() const;
  const Settings& settings() const;
  // How often a rate change was handed to libvpx.
  std::uint32_t reconfigurations() const;

  struct Impl;

private:
  explicit Vp9Encoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;

  friend common::Result<Vp9Encoder> create(std::uint32_t, std::uint32_t, std::uint32_t,
                                           std::uint32_t);
  friend common::Result<media::EncodedData> encode(Vp9Encoder&, std::span<const std::uint8_t>,
                                                   std::uint64_t, bool);
  friend void set_rates(Vp9Encoder&, std::uint32_t, std::uint32_t);
  friend media::EncodedData show_existing_frame(const Vp9Encoder&);
};

common::Result<Vp9Encoder> create(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                  std::uint32_t bitrate_bps);
// `timestamp_ms` is accepted for symmetry with the other encoders; presentation times
// advance by one frame interval per call.
common::Result<media::EncodedData> encode(Vp9Encoder& encoder, std::span<const std::uint8_t> i420,
                                          std::uint64_t timestamp_ms, bool force_keyframe);
void set_rates(Vp9Encoder& encoder, std::uint32_t fps, std::uint32_t bitrate_bps);
// A one-byte frame that makes the decoder show its last frame again.
media::EncodedData show_existing_frame(const Vp9Encoder& encoder);

}  // namespace vp9_encoder
