// Session descriptions as the peer sends them: splitting, the codec lookup and the
// rewrites used on our own offers must cope with any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/rtc/sdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto media = rtc::sdp::parse(text);
  (void)rtc::sdp::first_video_codec(text);
  (void)rtc::sdp::with_max_message_size(text, 262144);
  for (const auto& m : media) {
    if (m.kind != "video") continue;
    (void)rtc::sdp::with_video_codec_lines(text, m.codecs);
    break;
  }
  return 0;
}
