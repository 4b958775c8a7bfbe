// The codec list a session offers, the binding to the answer's codec and the frame write path.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/signaling/tiered_video_track.hpp"
#include "host/signaling/tests/support.hpp"
#include "host/signaling/video_pump.hpp"
#include "tests/support/run.hpp"

namespace {

using media::VideoCodec;
using peer_session::TieredVideoTrack;

struct FakeSink : peer_session::PacketSink {
  std::vector<std::vector<std::uint8_t>> sent;
  int fail_at = -1;      // index of the packet whose send fails
  int fail_times = 1;    // how many attempts at it fail
  common::Result<void> send_rtp(std::span<const std::uint8_t> p) override {
    if (static_cast<int>(sent.size()) == fail_at) {
      if (--fail_times == 0) fail_at = -1;
      return common::fail("send failed");
    }
    sent.emplace_back(p.begin(), p.end());
    return common::ok();
  }
};

media::MediaController controller() {
  return media::MediaController(media::StreamProfile{}, std::make_shared<media::ActivityLease>(true, 30000));
}

media::EncodedFrame frame(VideoCodec codec, std::size_t bytes, bool key = false) {
  media::EncodedFrame f;
  f.duration = std::chrono::nanoseconds(33'333'333);
  std::vector<std::uint8_t> data(bytes, 0x11);
  if (codec == VideoCodec::H264 && bytes >= 5) data[0] = 0, data[1] = 0, data[2] = 0, data[3] = 1, data[4] = 0x65;
  if (codec == VideoCodec::Vp9 && bytes) data[0] = key ? 0x82 : 0x86;
  if (codec == VideoCodec::Av1 && bytes) data[0] = 0x32, data[1] = static_cast<std::uint8_t>(bytes - 2);
  f.data = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
  f.is_keyframe = key;
  f.codec = codec;
  return f;
}

TEST(CodecPreference, TableOfSettings) {
  using V = std::vector<VideoCodec>;
  struct Case {
    const char* value;
    bool no_hw_h264, hw_av1;
    V expected;
  } cases[] = {
      {" AV01 ", false, false, {VideoCodec::Av1, VideoCodec::Vp9, VideoCodec::H264}},
      {"av1", true, false, {VideoCodec::Av1, VideoCodec::Vp9, VideoCodec::H264}},
      {"H264", true, false, {VideoCodec::H264, VideoCodec::Vp9}},
      {"vp9", false, true, {VideoCodec::Vp9, VideoCodec::H264}},
      {"auto", true, true, {VideoCodec::Vp9, VideoCodec::H264}},
      {"h.264", false, true, {VideoCodec::Av1, VideoCodec::H264, VideoCodec::Vp9}},
      {"", false, false, {VideoCodec::H264, VideoCodec::Vp9}},
      {"hevc", false, false, {VideoCodec::H264, VideoCodec::Vp9}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(peer_session::codec_preference(c.value, c.no_hw_h264, c.hw_av1), c.expected) << c.value;
  // This machine has no hardware encoders: "auto" offers VP9 first and no AV1.
  EXPECT_EQ(peer_session::codec_preference("auto"), (V{VideoCodec::Vp9, VideoCodec::H264}));
}

TEST(RegisterVideoCodecs, PayloadTypesLinesAndOrder) {
  stream_profile::StreamProfile small{2000, 720, 30, "text", "music"};
  auto codecs = peer_session::register_video_codecs({VideoCodec::Av1, VideoCodec::H264, VideoCodec::Vp9},
                                                    peer_session::video_rtcp_feedback(), small);
  ASSERT_EQ(codecs.size(), 4u);
  EXPECT_EQ(codecs[0].payload_type, 96);
  EXPECT_EQ(codecs[0].encoding_name, "AV1");
  EXPECT_EQ(codecs[0].fmtp, "");
  EXPECT_EQ(codecs[1].payload_type, 102);
  EXPECT_EQ(codecs[1].fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_EQ(codecs[2].payload_type, 104);
  EXPECT_EQ(codecs[2].fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f");
  EXPECT_EQ(codecs[3].payload_type, 98);
  EXPECT_EQ(codecs[3].fmtp, "profile-id=0");
  for (const auto& c : codecs) {
    EXPECT_EQ(c.clock_rate, 90000u);
    EXPECT_EQ(c.rtcp_fb, (std::vector<std::string>{"goog-remb", "ccm fir", "nack", "nack pli"}));
  }
}

TEST(RegisterVideoCodecs, H264LevelFitsTheLargestEncodeSize) {
  struct Case {
    double resolution;
    std::uint32_t fps;
    const char* id;
  } cases[] = {
      {720, 30, "42e01f"},   // 1280x720: level 3.1
      {1080, 30, "42e028"},  // 1920x1080 at 30: level 4
      {1080, 60, "42e02a"},  // 1920x1080 at 60: level 4.2
      {2160, 30, "42e033"},  // 3840x2160 at 30: level 5.1
      {2160, 60, "42e034"},  // 3840x2160 at 60: level 5.2
      {0.5, 30, "42e028"},   // half of a 2160 source: 1920x1080
  };
  for (const auto& c : cases) {
    stream_profile::StreamProfile p{6000, c.resolution, c.fps, "text", "music"};
    EXPECT_EQ(peer_session::h264_profile_level_id(0xe0, p), c.id) << c.resolution << "@" << c.fps;
  }
}

TEST(TieredVideoTrack, BindsTheFirstKnownCodecOfTheAnswer) {
  auto media = controller();
  TieredVideoTrack track(peer_session::video_rtcp_feedback(), media, std::make_shared<FakeSink>());
  using C = rtc::sdp::Codec;
  EXPECT_EQ(track.bind_codec({C{100, "rtx"}, C{98, "VP9"}, C{102, "H264"}}), VideoCodec::Vp9);
  EXPECT_EQ(media.codec(), VideoCodec::Vp9);
  EXPECT_EQ(track.bind_codec({C{96, "av1"}}), VideoCodec::Av1);
  EXPECT_EQ(media.codec(), VideoCodec::Av1);
  EXPECT_EQ(track.bind_codec({C{111, "opus"}}), VideoCodec::H264);
  EXPECT_EQ(track.bind_codec({}), VideoCodec::H264);
  EXPECT_EQ(track.bound(), VideoCodec::H264);
}

TEST(TieredVideoTrack, FramesGoToTheirOwnCodecAndOnlyTheBoundOneIsSent) {
  auto sink = std::make_shared<FakeSink>();
  TieredVideoTrack track(peer_session::video_rtcp_feedback(), controller(), sink);
  // Unbound: accepted, nothing sent.
  EXPECT_TRUE(track.write_frame(frame(VideoCodec::Vp9, 100)).ok());
  EXPECT_TRUE(sink->sent.empty());
  track.bind_codec({rtc::sdp::Codec{102, "H264"}});
  // A VP9 frame while H.264 is bound reaches no peer.
  EXPECT_TRUE(track.write_frame(frame(VideoCodec::Vp9, 100)).ok());
  EXPECT_TRUE(sink->sent.empty());
  EXPECT_TRUE(track.write_frame(frame(VideoCodec::H264, 3000, true)).ok());
  ASSERT_GE(sink->sent.size(), 3u);  // FU-A fragments
  EXPECT_EQ(sink->sent.back()[1] & 0x80, 0x80);  // marker on the last
  // Sequence numbers run on across frames.
  const auto seq = [](const std::vector<std::uint8_t>& p) { return std::uint16_t((p[2] << 8) | p[3]); };
  for (std::size_t i = 1; i < sink->sent.size(); ++i)
    EXPECT_EQ(seq(sink->sent[i]), std::uint16_t(seq(sink->sent[i - 1]) + 1));
}

TEST(VideoPump, AFailedWriteDropsTheRestAndForcesAKeyframe) {
  auto sink = std::make_shared<FakeSink>();
  auto media = controller();
  (void)media.take_keyframe_request();  // the first frame's request is consumed
  auto track = std::make_shared<TieredVideoTrack>(peer_session::video_rtcp_feedback(), media, sink);
  track->bind_codec({rtc::sdp::Codec{98, "VP9"}});
  // The second packet of the first frame fails, and so does the second frame's one packet.
  sink->fail_at = 1;
  sink->fail_times = 2;
  auto& log = sigtest::LogCapture::install();
  log.clear();
  std::vector<media::EncodedFrame> frames = {frame(VideoCodec::Vp9, 5000, true), frame(VideoCodec::Vp9, 1000),
                                             frame(VideoCodec::Vp9, 1000)};
  bool watch_ended = false;
  auto runner = [&frames](media::MediaController, media::FrameHandler on_frame) -> boost::asio::awaitable<void> {
    for (auto& f : frames) {
      auto handled = on_frame(f);
      co_await std::move(handled);
    }
  };
  struct Flag {
    bool* ended;
    ~Flag() { *ended = true; }
  };
  peer_session::TargetWatch watch = [&watch_ended]() -> boost::asio::awaitable<void> {
    Flag f{&watch_ended};
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(boost::asio::use_awaitable);
  };
  boost::asio::io_context io;
  test_support::run(io, peer_session::pump_video(track, media, watch, runner));
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  // Frame 1: one packet sent, then the failure; frame 2: none; frame 3: one packet.
  EXPECT_EQ(sink->sent.size(), 2u);
  EXPECT_TRUE(media.keyframe_requested());
  EXPECT_TRUE(watch_ended);
  // The run of failures is logged once, with its cause.
  int warnings = 0;
  for (const auto& l : log.lines())
    if (l.level == "warning" && l.text.find("Failed to write video frame to track: ") == 0) ++warnings;
  EXPECT_EQ(warnings, 1);
}

}  // namespace
