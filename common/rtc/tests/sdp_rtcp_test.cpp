#include <gtest/gtest.h>

#include "common/rtc/rtcp.hpp"
#include "common/rtc/sdp.hpp"

namespace {

const char* kAnswer =
    "v=0\r\n"
    "o=- 1 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=ice-ufrag:sess\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 98 99 102\r\n"
    "a=mid:0\r\n"
    "a=ice-ufrag:vidU\r\n"
    "a=rtpmap:98 VP9/90000\r\n"
    "a=rtcp-fb:98 nack\r\n"
    "a=rtcp-fb:98 nack pli\r\n"
    "a=fmtp:98 profile-id=0\r\n"
    "a=rtpmap:99 rtx/90000\r\n"
    "a=fmtp:99 apt=98\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=mid:1\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:65536\r\n";

TEST(rtc_sdp, ParsesSectionsMidsUfragsAndCodecs) {
  auto media = rtc::sdp::parse(kAnswer);
  ASSERT_EQ(media.size(), 2u);
  EXPECT_EQ(media[0].kind, "video");
  EXPECT_EQ(media[0].mid, "0");
  EXPECT_EQ(media[0].ice_ufrag, "vidU");
  EXPECT_EQ(media[1].mid, "1");
  EXPECT_EQ(media[1].ice_ufrag, "sess");  // falls back to the session level
  ASSERT_EQ(media[0].codecs.size(), 3u);
  EXPECT_EQ(media[0].codecs[0].rtcp_fb, (std::vector<std::string>{"nack", "nack pli"}));
  EXPECT_EQ(media[0].codecs[2].fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");

  auto codec = rtc::sdp::first_video_codec(kAnswer);
  ASSERT_TRUE(codec);
  EXPECT_EQ(codec->payload_type, 98);
  EXPECT_EQ(codec->encoding_name, "VP9");
  EXPECT_EQ(codec->clock_rate, 90000u);
  EXPECT_EQ(codec->fmtp, "profile-id=0");
}

TEST(rtc_sdp, FirstVideoCodecSkipsRepairFormatsRejectedSectionsAndLfOnlyText) {
  const std::string rtx_first =
      "v=0\nm=video 9 UDP/TLS/RTP/SAVPF 99 102\na=rtpmap:99 rtx/90000\na=rtpmap:102 H264/90000\n";
  EXPECT_EQ(rtc::sdp::first_video_codec(rtx_first)->payload_type, 102);
  const std::string rejected = "v=0\r\nm=video 0 UDP/TLS/RTP/SAVPF 98\r\na=rtpmap:98 VP9/90000\r\n";
  EXPECT_FALSE(rtc::sdp::first_video_codec(rejected));
  EXPECT_FALSE(rtc::sdp::first_video_codec("v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"));
  EXPECT_FALSE(rtc::sdp::first_video_codec(""));
}

TEST(rtc_sdp, MaxMessageSizeIsReplacedOrAdded) {
  auto out = rtc::sdp::with_max_message_size(kAnswer, 262144);
  EXPECT_NE(out.find("a=max-message-size:262144\r\n"), std::string::npos);
  EXPECT_EQ(out.find("65536"), std::string::npos);
  // Added when missing, only in application sections, exactly once.
  std::string without = "v=0\r\nm=video 9 X 98\r\na=mid:0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n";
  out = rtc::sdp::with_max_message_size(without, 262144);
  EXPECT_EQ(out, "v=0\r\nm=video 9 X 98\r\na=mid:0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n"
                 "a=max-message-size:262144\r\n");
  EXPECT_EQ(rtc::sdp::with_max_message_size(out, 262144), out);
}

TEST(rtc_sdp, VideoCodecLinesAreRewrittenToOurs) {
  rtc::sdp::Codec vp9{98, "VP9", 90000, "profile-id=0", {"goog-remb", "ccm fir", "nack", "nack pli"}};
  std::string offer =
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 98\r\na=mid:0\r\na=rtpmap:98 VP9/90000\r\n"
      "a=rtcp-fb:98 goog remb\r\na=fmtp:98 profile-id=(string)0\r\nm=application 9 X y\r\na=rtcp-fb:98 keep\r\n";
  auto out = rtc::sdp::with_video_codec_lines(offer, {vp9});
  auto media = rtc::sdp::parse(out);
  ASSERT_EQ(media.size(), 2u);
  ASSERT_EQ(media[0].codecs.size(), 1u);
  EXPECT_EQ(media[0].codecs[0], vp9);
  EXPECT_NE(out.find("a=rtcp-fb:98 keep"), std::string::npos);  // other sections untouched
}

std::vector<std::uint8_t> bytes(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

TEST(rtc_rtcp, ParsesFeedbackOfACompoundPacket) {
  std::vector<std::uint8_t> c;
  auto add = [&](std::vector<std::uint8_t> p) { c.insert(c.end(), p.begin(), p.end()); };
  // RR with one block: fraction 64, cumulative -1, LSR 0x11223344, DLSR 0x00010000
  add(bytes({0x81, 201, 0, 7, 0, 0, 0, 1, 0xAA, 0xBB, 0xCC, 0xDD, 64, 0xff, 0xff, 0xff, 0, 0, 0x10, 0x00,
             0, 0, 0, 5, 0x11, 0x22, 0x33, 0x44, 0, 1, 0, 0}));
  // PLI
  add(bytes({0x81, 206, 0, 2, 0, 0, 0, 1, 0xAA, 0xBB, 0xCC, 0xDD}));
  // NACK PID 100, BLP bits 0 and 15 -> 100, 101, 116
  add(bytes({0x81, 205, 0, 3, 0, 0, 0, 1, 0xAA, 0xBB, 0xCC, 0xDD, 0, 100, 0x80, 0x01}));
  // FIR for ssrc AABBCCDD seq 7
  add(bytes({0x84, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD, 7, 0, 0, 0}));
  // REMB: 1 ssrc, exp 2, mantissa 0x3FFFF -> 0x3FFFF << 2
  add(bytes({0x8F, 206, 0, 5, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 1, (2 << 2) | 3, 0xff, 0xff,
             0xAA, 0xBB, 0xCC, 0xDD}));
  // SDES (ignored)
  add(bytes({0x81, 202, 0, 1, 0, 0, 0, 1}));

  auto packets = rtc::rtcp::parse(c);
  ASSERT_EQ(packets.size(), 5u);
  auto& rr = std::get<rtc::rtcp::ReceiverReport>(packets[0]);
  ASSERT_EQ(rr.blocks.size(), 1u);
  EXPECT_EQ(rr.blocks[0].ssrc, 0xAABBCCDDu);
  EXPECT_EQ(rr.blocks[0].fraction_lost, 64);
  EXPECT_EQ(rr.blocks[0].cumulative_lost, -1);
  EXPECT_EQ(rr.blocks[0].highest_sequence, 0x1000u);
  EXPECT_EQ(rr.blocks[0].last_sr, 0x11223344u);
  EXPECT_EQ(rr.blocks[0].delay_since_last_sr, 0x10000u);
  EXPECT_EQ(std::get<rtc::rtcp::Pli>(packets[1]).media_ssrc, 0xAABBCCDDu);
  EXPECT_EQ(std::get<rtc::rtcp::Nack>(packets[2]).sequences, (std::vector<std::uint16_t>{100, 101, 116}));
  auto& fir = std::get<rtc::rtcp::Fir>(packets[3]);
  ASSERT_EQ(fir.entries.size(), 1u);
  EXPECT_EQ(fir.entries[0], (std::pair<std::uint32_t, std::uint8_t>{0xAABBCCDD, 7}));
  auto& remb = std::get<rtc::rtcp::Remb>(packets[4]);
  EXPECT_EQ(remb.bitrate_bps, 0x3FFFFull << 2);
  EXPECT_EQ(remb.ssrcs, (std::vector<std::uint32_t>{0xAABBCCDD}));
}

TEST(rtc_rtcp, MalformedInputKeepsWhatCameBefore) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> tail;
  };
  const Case cases[] = {
      {"length past the end", bytes({0x81, 206, 0, 9, 0, 0, 0, 1})},
      {"wrong version", bytes({0x41, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1})},
      {"RR shorter than its count", bytes({0x82, 201, 0, 1, 0, 0, 0, 1})},
      {"truncated header", bytes({0x81, 206})},
  };
  const auto pli = bytes({0x81, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 9});
  for (const auto& c : cases) {
    auto in = pli;
    in.insert(in.end(), c.tail.begin(), c.tail.end());
    auto out = rtc::rtcp::parse(in);
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(std::get<rtc::rtcp::Pli>(out[0]).media_ssrc, 9u) << c.name;
  }
  EXPECT_TRUE(rtc::rtcp::parse({}).empty());
}

}  // namespace
