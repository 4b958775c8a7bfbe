// The little SDP reading and rewriting the WebRTC layer needs, on the text itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rtc::sdp {

// One payload type of a video section, as offered or negotiated.
struct Codec {
  std::uint8_t payload_type = 0;
  std::string encoding_name;  // "VP9", "H264", "AV1" (as written in a=rtpmap)
  std::uint32_t clock_rate = 90000;
  std::string fmtp;                   // "profile-id=0" (empty when none)
  std::vector<std::string> rtcp_fb;   // "nack", "nack pli", "ccm fir", "goog-remb", ...

  friend bool operator==(const Codec&, const Codec&) = default;
};

struct Media {
  std::string kind;   // "video", "audio", "application"
  std::uint16_t port = 0;
  std::string protocol;
  std::vector<std::string> formats;  // the m-line's format list, in order
  std::optional<std::string> mid;
  std::optional<std::string> ice_ufrag;  // media level, else session level
  std::vector<Codec> codecs;             // rtpmap'd formats, in m-line order
};

// Splits a description into its media sections. Lines may end with CRLF or LF.
std::vector<Media> parse(std::string_view sdp);

// The codec of the first video section with a non-zero port: its first payload type that is not a
// repair format (rtx, red, ulpfec, flexfec).
std::optional<Codec> first_video_codec(std::string_view sdp);

// Sets a=max-message-size in every application section (replacing one that is there).
std::string with_max_message_size(std::string_view sdp, std::uint32_t bytes);

// Rewrites the a=rtcp-fb and a=fmtp lines of the video section's payload types listed in `codecs`
// to exactly what `codecs` says.
std::string with_video_codec_lines(std::string_view sdp, const std::vector<Codec>& codecs);

}  // namespace rtc::sdp
