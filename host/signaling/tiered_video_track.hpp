// The session's one video track: AV1, VP9 and H.264 offered together, the binding to the codec the
// controller's answer chose, and the write path that turns encoded frames into RTP packets of
// their own codec.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"
#include "common/rtc/sdp.hpp"
#include "host/formats/stream_profile.hpp"
#include "media/media_controller.hpp"
#include "media/rtp_packetizer.hpp"
#include "media/video_stream.hpp"

namespace peer_session {

// One RTCP feedback entry of a video codec: ("nack", "pli") is written "a=rtcp-fb:<pt> nack pli".
struct RtcpFeedback {
  std::string type;
  std::string parameter;
  friend bool operator==(const RtcpFeedback&, const RtcpFeedback&) = default;
};

// goog-remb, ccm fir, nack, nack pli, in that order.
std::vector<RtcpFeedback> video_rtcp_feedback();

// The codecs a session offers, first the initial one, for the `preferred_codec` setting.
// The second form takes the hardware answers instead of asking the probes.
std::vector<media::VideoCodec> codec_preference(std::string_view preferred);
std::vector<media::VideoCodec> codec_preference(std::string_view preferred, bool hardware_h264_unavailable,
                                                bool hardware_av1_available);

// The H.264 profile-level-id for a baseline profile (0x42, constraint byte `constraints`) at the
// lowest level that carries the largest encode size and frame rate `profile` allows; never below
// level 3.1.
std::string h264_profile_level_id(std::uint8_t constraints, const stream_profile::StreamProfile& profile);

// The payload types offered, in preference order: AV1 96, VP9 98 ("profile-id=0"), H.264 102
// (constrained baseline) and 104 (baseline), each with the feedback list. `profile` sets the
// H.264 level.
std::vector<rtc::sdp::Codec> register_video_codecs(const std::vector<media::VideoCodec>& preference,
                                                   const std::vector<RtcpFeedback>& feedback,
                                                   const stream_profile::StreamProfile& profile);

// Where a bound track's packets go: the WebRTC layer's video sender in a session.
class PacketSink {
public:
  virtual ~PacketSink() = default;
  virtual common::Result<void> send_rtp(std::span<const std::uint8_t> packet) = 0;
};

const char* codec_log_name(media::VideoCodec codec);

class TieredVideoTrack {
public:
  TieredVideoTrack(std::vector<RtcpFeedback> feedback, media::MediaController media,
                   std::shared_ptr<PacketSink> sink);

  static constexpr const char* kTrackId = "qv_tandry-video";
  static constexpr const char* kStreamId = "qv_tandry-stream";

  // The answer's video codecs in its order: the first one named AV1, VP9 or H264 (any case) picks
  // the codec (H.264 when none does); the controller encodes it from now on. Logs the binding.
  media::VideoCodec bind_codec(const std::vector<rtc::sdp::Codec>& negotiated);
  void unbind();
  std::optional<media::VideoCodec> bound() const;

  // Packetises the frame for the codec it carries and sends it when that codec is the bound one
  // (success without sending otherwise). The first failed packet ends the frame with its error.
  common::Result<void> write_frame(const media::EncodedFrame& frame);

  const std::vector<RtcpFeedback>& feedback() const { return feedback_; }

private:
  common::Result<void> send(media::VideoCodec codec, const std::vector<media::RtpPacket>& packets);

  std::vector<RtcpFeedback> feedback_;
  media::MediaController media_;
  std::shared_ptr<PacketSink> sink_;

  mutable std::mutex bind_lock_;
  std::optional<media::VideoCodec> bound_;

  std::mutex av1_lock_, vp9_lock_, h264_lock_;
  media::Av1RtpState av1_state_;
  media::Vp9RtpState vp9_state_;
  media::H264RtpState h264_state_;
};

}  // namespace peer_session
