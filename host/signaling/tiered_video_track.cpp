#include "host/signaling/tiered_video_track.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "common/core/random.hpp"
#include "common/core/log.hpp"
#include "media/probes.hpp"

namespace peer_session {

using media::VideoCodec;

std::vector<RtcpFeedback> video_rtcp_feedback() {
  return {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
}

namespace {

std::string trimmed_lower(std::string_view value) {
  // Unicode white space at the ends: ASCII blanks plus U+0085, U+00A0 and the U+2000 block
  // cover what a configuration file can carry; anything else stays and matches nothing.
  auto is_space_at = [&](std::size_t i, bool from_end) -> std::size_t {
    static const std::string_view spaces[] = {
        "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
        "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
    const unsigned char c = static_cast<unsigned char>(value[from_end ? i - 1 : i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (auto s : spaces) {
      if (from_end ? (i >= s.size() && value.substr(i - s.size(), s.size()) == s)
                   : value.substr(i, s.size()) == s)
        return s.size();
    }
    return 0;
  };
  std::size_t b = 0, e = value.size();
  while (b < e) {
    auto n = is_space_at(b, false);
    if (!n) break;
    b += n;
  }
  while (e > b) {
    auto n = is_space_at(e, true);
    if (!n) break;
    e -= n;
  }
  std::string out(value.substr(b, e - b));
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::vector<std::string> feedback_lines(const std::vector<RtcpFeedback>& feedback) {
  std::vector<std::string> out;
  for (const auto& f : feedback) out.push_back(f.parameter.empty() ? f.type : f.type + " " + f.parameter);
  return out;
}

}  // namespace

std::vector<VideoCodec> codec_preference(std::string_view preferred, bool hardware_h264_unavailable,
                                         bool hardware_av1_available) {
  const std::string v = trimmed_lower(preferred);
  if (v == "av1" || v == "av01") return {VideoCodec::Av1, VideoCodec::Vp9, VideoCodec::H264};
  if (v == "h264") return {VideoCodec::H264, VideoCodec::Vp9};
  if (v == "vp9") return {VideoCodec::Vp9, VideoCodec::H264};
  if (hardware_h264_unavailable) return {VideoCodec::Vp9, VideoCodec::H264};
  if (hardware_av1_available) return {VideoCodec::Av1, VideoCodec::H264, VideoCodec::Vp9};
  return {VideoCodec::H264, VideoCodec::Vp9};
}

std::vector<VideoCodec> codec_preference(std::string_view preferred) {
  const std::string v = trimmed_lower(preferred);
  if (v == "av1" || v == "av01" || v == "h264" || v == "vp9") return codec_preference(v, false, false);
  // The probes run only when the automatic rule needs them.
  const bool no_h264 = media::hardware_h264_unavailable();
  const bool av1 = !no_h264 && media::hardware_av1_available();
  return codec_preference(v, no_h264, av1);
}

std::string h264_profile_level_id(std::uint8_t constraints, const stream_profile::StreamProfile& profile) {
  // The largest source a session captures is bounded by the encode-size rule itself (height at
  // most 2160, width at most 3840), so the biggest encode size comes from the biggest source.
  const auto size = stream_profile::fit_capture_size(profile, 3840, 2160);
  const std::uint64_t mbs = ((size.width + 15) / 16) * std::uint64_t((size.height + 15) / 16);
  const std::uint64_t rate = mbs * stream_profile::framerate(profile);
  struct Level {
    std::uint8_t idc;
    std::uint64_t max_fs, max_mbps;
  };
  // Table A-1 of H.264: frame size and macroblock rate limits.
  static constexpr Level levels[] = {{0x1f, 3600, 108000},  {0x20, 5120, 216000},   {0x28, 8192, 245760},
                                     {0x2a, 8704, 522240},  {0x32, 22080, 589824},  {0x33, 36864, 983040},
                                     {0x34, 36864, 2073600}, {0x3c, 139264, 4177920}};
  std::uint8_t idc = levels[std::size(levels) - 1].idc;
  for (const auto& l : levels) {
    // A side may be at most sqrt(8 * MaxFS) macroblocks.
    const std::uint64_t side = std::max((size.width + 15) / 16, (size.height + 15) / 16);
    if (mbs <= l.max_fs && rate <= l.max_mbps && side * side <= 8 * l.max_fs) {
      idc = l.idc;
      break;
    }
  }
  char text[8];
  std::snprintf(text, sizeof text, "42%02x%02x", unsigned(constraints), unsigned(idc));
  return text;
}

std::vector<rtc::sdp::Codec> register_video_codecs(const std::vector<VideoCodec>& preference,
                                                   const std::vector<RtcpFeedback>& feedback,
                                                   const stream_profile::StreamProfile& profile) {
  std::vector<rtc::sdp::Codec> out;
  const auto fb = feedback_lines(feedback);
  for (VideoCodec c : preference) {
    switch (c) {
      case VideoCodec::Av1: out.push_back({96, "AV1", 90000, "", fb}); break;
      case VideoCodec::Vp9: out.push_back({98, "VP9", 90000, "profile-id=0", fb}); break;
      default:
        out.push_back({102, "H264", 90000,
                       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=" +
                           h264_profile_level_id(0xe0, profile),
                       fb});
        out.push_back({104, "H264", 90000,
                       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=" +
                           h264_profile_level_id(0x00, profile),
                       fb});
        break;
    }
  }
  return out;
}

const char* codec_log_name(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::Vp9: return "VP9";
    case VideoCodec::Av1: return "AV1";
    default: return "H264";
  }
}

TieredVideoTrack::TieredVideoTrack(std::vector<RtcpFeedback> feedback, media::MediaController media,
                                   std::shared_ptr<PacketSink> sink)
    : feedback_(std::move(feedback)), media_(std::move(media)), sink_(std::move(sink)) {
  av1_state_.timestamp = common::random::u32();
  av1_state_.sequence = static_cast<std::uint16_t>(common::random::u32());
  vp9_state_.timestamp = common::random::u32();
  vp9_state_.sequence = static_cast<std::uint16_t>(common::random::u32());
  vp9_state_.picture_id = static_cast<std::uint16_t>(common::random::u32() & 0x7fff);
  h264_state_.timestamp = common::random::u32();
  h264_state_.sequence = static_cast<std::uint16_t>(common::random::u32());
}

VideoCodec TieredVideoTrack::bind_codec(const std::vector<rtc::sdp::Codec>& negotiated) {
  VideoCodec codec = VideoCodec::H264;
  for (const auto& c : negotiated) {
    const std::string mime = "video/" + c.encoding_name;
    if (iequals(mime, "video/H264")) {
      codec = VideoCodec::H264;
      break;
    }
    if (iequals(mime, "video/VP9")) {
      codec = VideoCodec::Vp9;
      break;
    }
    if (iequals(mime, "video/AV1")) {
      codec = VideoCodec::Av1;
      break;
    }
  }
  media_.set_codec(static_cast<std::uint8_t>(codec));
  common::log::info(common::log::kPeerSession, "TieredVideoTrack bound negotiated video codec from SDP answer",
                 {{"codec", codec_log_name(codec)}});
  std::lock_guard lock(bind_lock_);
  bound_ = codec;
  return codec;
}

void TieredVideoTrack::unbind() {
  std::lock_guard lock(bind_lock_);
  bound_.reset();
}

std::optional<VideoCodec> TieredVideoTrack::bound() const {
  std::lock_guard lock(bind_lock_);
  return bound_;
}

common::Result<void> TieredVideoTrack::send(VideoCodec codec, const std::vector<media::RtpPacket>& packets) {
  // An inner track that is not bound accepts the frame and sends nothing.
  if (bound() != codec || !sink_) return common::ok();
  for (const auto& p : packets) {
    const auto bytes = p.serialize();
    if (auto sent = sink_->send_rtp(bytes); !sent.ok()) return sent;
  }
  return common::ok();
}

common::Result<void> TieredVideoTrack::write_frame(const media::EncodedFrame& frame) {
  static const std::vector<std::uint8_t> kEmpty;
  const auto& bytes = frame.data ? *frame.data : kEmpty;
  const auto ns = frame.duration.count() < 0 ? 0 : frame.duration.count();
  const media::FrameDuration duration{static_cast<std::uint64_t>(ns / 1'000'000'000),
                                      static_cast<std::uint32_t>(ns % 1'000'000'000)};
  std::vector<media::RtpPacket> packets;
  switch (frame.codec) {
    case VideoCodec::Av1: {
      std::lock_guard lock(av1_lock_);
      packets = media::packetize_av1(av1_state_, bytes, duration, frame.is_keyframe);
      break;
    }
    case VideoCodec::Vp9: {
      std::lock_guard lock(vp9_lock_);
      packets = media::packetize_vp9(vp9_state_, bytes, duration, frame.is_keyframe);
      break;
    }
    default: {
      std::lock_guard lock(h264_lock_);
      packets = media::packetize_h264(h264_state_, bytes, duration);
      break;
    }
  }
  const VideoCodec routed = frame.codec == VideoCodec::Av1 || frame.codec == VideoCodec::Vp9 ? frame.codec
                                                                                            : VideoCodec::H264;
  return send(routed, packets);
}

}  // namespace peer_session
