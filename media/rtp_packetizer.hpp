// RTP payloaders for the video track: AV1 (aggregation header with one OBU element
// per packet), VP9 (flexible mode) and H.264 (single NAL unit and FU-A).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace media {

inline constexpr std::uint8_t kAv1PayloadType = 96;
inline constexpr std::uint8_t kVp9PayloadType = 98;
inline constexpr std::uint8_t kH264PayloadType = 102;
inline constexpr std::size_t kMaxRtpPayload = 1200;

struct RtpPacket {
  std::uint8_t payload_type = 0;
  bool marker = false;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::vector<std::uint8_t> payload;

  // The packet on the wire: version 2, no padding, no extension, no CSRC.
  std::vector<std::uint8_t> serialize() const;
};

struct FrameDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

// The duration in 90 kHz ticks, truncated, at least 1.
std::uint32_t duration_ticks(FrameDuration duration);

struct Av1RtpState {
  std::uint32_t timestamp = 0;
  std::uint16_t sequence = 0;
};

struct Vp9RtpState {
  std::uint32_t timestamp = 0;
  std::uint16_t sequence = 0;
  std::uint16_t picture_id = 0;  // 15 bits
};

struct H264RtpState {
  std::uint32_t timestamp = 0;
  std::uint16_t sequence = 0;
};

// Each returns the frame's packets in sending order (none for an empty frame, which
// leaves the state untouched).
std::vector<RtpPacket> packetize_av1(Av1RtpState& state, std::span<const std::uint8_t> data,
                                     FrameDuration duration, bool is_keyframe);
std::vector<RtpPacket> packetize_vp9(Vp9RtpState& state, std::span<const std::uint8_t> data,
                                     FrameDuration duration, bool is_keyframe);
// `data` is one Annex B access unit.
std::vector<RtpPacket> packetize_h264(H264RtpState& state, std::span<const std::uint8_t> data,
                                      FrameDuration duration);

}  // namespace media
