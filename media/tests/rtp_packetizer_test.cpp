#include "media/rtp_packetizer.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using media::FrameDuration;

constexpr FrameDuration kFrame30{0, 33'333'334};

Bytes filled(std::size_t n, std::uint8_t from = 0) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), from);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void expect_header(const std::vector<media::RtpPacket>& packets, std::uint8_t pt,
                   std::uint16_t first_seq, std::uint32_t ts) {
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(packets[i].payload_type, pt);
    EXPECT_EQ(packets[i].sequence, static_cast<std::uint16_t>(first_seq + i));
    EXPECT_EQ(packets[i].timestamp, ts);
    EXPECT_EQ(packets[i].ssrc, 0u);
    EXPECT_EQ(packets[i].marker, i + 1 == packets.size());
    EXPECT_LE(packets[i].payload.size(), media::kMaxRtpPayload);
  }
}

TEST(MediaRtpAv1, SequenceHeaderAndFrame) {
  const Bytes seq_payload = filled(11, 0xA0);
  const Bytes frame_payload = filled(20, 0x40);
  const Bytes data = cat({{0x12, 0x00}, {0x0A, 0x0B}, seq_payload, {0x32, 20}, frame_payload});
  media::Av1RtpState st{1000, 500};
  const auto packets = media::packetize_av1(st, data, kFrame30, false);
  ASSERT_EQ(packets.size(), 2u);
  expect_header(packets, 96, 500, 1000);
  EXPECT_EQ(packets[0].payload, cat({{0x18, 0x08}, seq_payload}));
  EXPECT_EQ(packets[1].payload, cat({{0x10, 0x30}, frame_payload}));
  EXPECT_EQ(st.sequence, 502);
  EXPECT_EQ(st.timestamp, 4000u);

  // Without the sequence header, an inter frame: no N bit.
  const Bytes inter = cat({{0x12, 0x00}, {0x32, 3, 0x40, 0x41, 0x42}});
  const auto one = media::packetize_av1(st, inter, kFrame30, false);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].payload, (Bytes{0x10, 0x30, 0x40, 0x41, 0x42}));
}

TEST(MediaRtpAv1, FragmentsLargeElements) {
  // One frame OBU whose element (header + payload) is 3,000 bytes.
  const Bytes payload = filled(2999, 0x30);  // 0x30: inter frame
  const Bytes data = cat({{0x32, static_cast<std::uint8_t>(0x80 | (2999 & 0x7F)),
                           static_cast<std::uint8_t>(2999 >> 7)},
                          payload});
  for (const bool key : {false, true}) {
    media::Av1RtpState st{0, 65534};
    const auto packets = media::packetize_av1(st, data, kFrame30, key);
    ASSERT_EQ(packets.size(), 3u);
    expect_header(packets, 96, 65534, 0);
    EXPECT_EQ(packets[0].payload[0], key ? 0x58 : 0x50);
    EXPECT_EQ(packets[1].payload[0], 0xD0);
    EXPECT_EQ(packets[2].payload[0], 0x90);
    EXPECT_EQ(packets[0].payload.size(), 1200u);
    EXPECT_EQ(packets[1].payload.size(), 1200u);
    EXPECT_EQ(packets[2].payload.size(), 603u);
    EXPECT_EQ(packets[1].sequence, 65535);
    EXPECT_EQ(packets[2].sequence, 0);  // wraps
    Bytes joined;
    for (const auto& p : packets) joined.insert(joined.end(), p.payload.begin() + 1, p.payload.end());
    EXPECT_EQ(joined, cat({{0x30}, payload}));
  }
}

TEST(MediaRtpAv1, HeadersAndFallbacks) {
  media::Av1RtpState st{};
  // The extension byte follows the rewritten header byte; size bytes are dropped.
  auto p = media::packetize_av1(st, Bytes{0x36, 0x28, 0x02, 0x30, 0x31}, kFrame30, false);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].payload, (Bytes{0x10, 0x34, 0x28, 0x30, 0x31}));

  // A first byte with the forbidden bit: the frame goes whole.
  p = media::packetize_av1(st, Bytes{0x80, 0x01, 0x02}, kFrame30, false);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].payload, (Bytes{0x10, 0x80, 0x01, 0x02}));

  // Only a temporal delimiter: sent as one element, size flag and size byte removed.
  p = media::packetize_av1(st, Bytes{0x12, 0x00}, kFrame30, false);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].payload, (Bytes{0x10, 0x10}));

  // A malformed first OBU (size past the end) keeps its bytes but loses the size field.
  p = media::packetize_av1(st, Bytes{0x32, 0x09, 0x10, 0x11}, kFrame30, false);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].payload, (Bytes{0x18, 0x30, 0x10, 0x11}));  // 0x10 payload: key frame

  // A malformed later OBU ends the split; what came before is kept.
  p = media::packetize_av1(st, Bytes{0x32, 0x01, 0x30, 0x32, 0x05, 0x40}, kFrame30, false);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].payload, (Bytes{0x10, 0x30, 0x30}));

  // Padding and tile lists are skipped.
  p = media::packetize_av1(st, Bytes{0x7A, 0x01, 0x00, 0x42, 0x00, 0x32, 0x01, 0x30}, kFrame30, false);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].payload, (Bytes{0x10, 0x30, 0x30}));

  const media::Av1RtpState before = st;
  EXPECT_TRUE(media::packetize_av1(st, Bytes{}, kFrame30, true).empty());
  EXPECT_EQ(st.timestamp, before.timestamp);
  EXPECT_EQ(st.sequence, before.sequence);
}

TEST(MediaRtp, DurationTicks) {
  const std::vector<std::pair<FrameDuration, std::uint32_t>> cases = {
      {{0, 0}, 1},           {{0, 22'222}, 1},   {{0, 22'223}, 2},
      {{0, 33'333'333}, 2999}, {{0, 33'333'334}, 3000}, {{1, 0}, 90000},
      {{100'000, 0}, 4'294'967'295u}};
  for (const auto& [d, ticks] : cases) EXPECT_EQ(media::duration_ticks(d), ticks) << d.nanoseconds;
}

TEST(MediaRtpVp9, DescriptorsAndChunks) {
  struct Case {
    const char* name;
    Bytes first_bytes;
    std::size_t size;
    bool is_keyframe;
    std::vector<Bytes> descriptors;
    std::vector<std::size_t> chunks;
  };
  const std::vector<Case> cases = {
      {"key 1197", {0x82}, 1197, false, {{0x9C, 0x80 | 0x12, 0x34}}, {1197}},
      {"inter 1197", {0x86}, 1197, false, {{0xD8, 0x92, 0x34, 0x02}, {0xD4, 0x92, 0x34, 0x02}}, {1196, 1}},
      {"key 2500", {0x82}, 2500, false,
       {{0x98, 0x92, 0x34}, {0x90, 0x92, 0x34}, {0x94, 0x92, 0x34}}, {1197, 1197, 106}},
      {"show existing", {0x8A}, 1, false, {{0xDC, 0x92, 0x34, 0x02}}, {1}},
      {"flag wins", {0x86}, 10, true, {{0x9C, 0x92, 0x34}}, {10}},
      {"not a frame marker", {0x02}, 5, false, {{0xDC, 0x92, 0x34, 0x02}}, {5}},
      {"profile 3 key", {0xB0}, 5, false, {{0x9C, 0x92, 0x34}}, {5}},
      {"profile 3 inter", {0xB2}, 5, false, {{0xDC, 0x92, 0x34, 0x02}}, {5}},
      {"profile 3 show existing", {0xB4}, 5, false, {{0xDC, 0x92, 0x34, 0x02}}, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = filled(c.size, 0x11);
    std::copy(c.first_bytes.begin(), c.first_bytes.end(), data.begin());
    media::Vp9RtpState st{77, 9, 0x1234};
    const auto packets = media::packetize_vp9(st, data, kFrame30, c.is_keyframe);
    ASSERT_EQ(packets.size(), c.descriptors.size());
    expect_header(packets, 98, 9, 77);
    Bytes joined;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const Bytes& d = c.descriptors[i];
      const Bytes& pl = packets[i].payload;
      ASSERT_EQ(pl.size(), d.size() + c.chunks[i]);
      EXPECT_EQ(Bytes(pl.begin(), pl.begin() + static_cast<std::ptrdiff_t>(d.size())), d) << i;
      joined.insert(joined.end(), pl.begin() + static_cast<std::ptrdiff_t>(d.size()), pl.end());
    }
    EXPECT_EQ(joined, data);
    EXPECT_EQ(st.picture_id, 0x1235);
    EXPECT_EQ(st.timestamp, 3077u);
  }
}

TEST(MediaRtpVp9, PictureIdWrapsAndEmptyFramesSendNothing) {
  media::Vp9RtpState st{0, 0, 32767};
  auto p = media::packetize_vp9(st, Bytes{0x82}, {0, 0}, false);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].payload[1], 0xFF);
  EXPECT_EQ(p[0].payload[2], 0xFF);
  EXPECT_EQ(st.picture_id, 0);
  EXPECT_EQ(st.timestamp, 1u);
  EXPECT_TRUE(media::packetize_vp9(st, Bytes{}, kFrame30, true).empty());
  EXPECT_EQ(st.picture_id, 0);
  EXPECT_EQ(st.sequence, 1);
}

TEST(MediaRtpH264, SingleUnitsAndFragments) {
  const Bytes sps = {0x67, 0x42, 0xC0, 0x1F};
  const Bytes pps = {0x68, 0xCE, 0x3C, 0x80};
  Bytes idr = filled(3000, 1);
  idr[0] = 0x65;
  const Bytes data = cat({{0, 0, 0, 1}, sps, {0, 0, 1}, pps, {0, 0, 0, 1}, idr, {0, 0}});
  media::H264RtpState st{5, 65535};
  const auto packets = media::packetize_h264(st, data, kFrame30);
  // SPS, PPS, then 2,999 bytes of IDR body in 1,198-byte pieces: 3 fragments.
  ASSERT_EQ(packets.size(), 5u);
  expect_header(packets, 102, 65535, 5);
  EXPECT_EQ(packets[0].payload, sps);
  EXPECT_EQ(packets[1].payload, pps);
  EXPECT_EQ(packets[2].payload[0], 0x7C);  // NRI 3, type 28
  EXPECT_EQ(packets[2].payload[1], 0x85);  // start, type 5
  EXPECT_EQ(packets[3].payload[1], 0x05);
  EXPECT_EQ(packets[4].payload[1], 0x45);  // end
  EXPECT_EQ(packets[2].payload.size(), 1200u);
  EXPECT_EQ(packets[4].payload.size(), 2u + 2999 - 2 * 1198);
  Bytes body;
  for (std::size_t i = 2; i < 5; ++i)
    body.insert(body.end(), packets[i].payload.begin() + 2, packets[i].payload.end());
  EXPECT_EQ(body, Bytes(idr.begin() + 1, idr.end()));
  EXPECT_EQ(st.sequence, 4);
  EXPECT_EQ(st.timestamp, 3005u);

  // A unit of exactly 1,200 bytes goes in one packet.
  Bytes slice = filled(1200, 3);
  slice[0] = 0x41;
  const auto single = media::packetize_h264(st, cat({{0, 0, 1}, slice}), kFrame30);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].payload, slice);
  EXPECT_TRUE(single[0].marker);
  EXPECT_TRUE(media::packetize_h264(st, Bytes{0, 0, 0, 1}, kFrame30).empty());
  EXPECT_EQ(st.sequence, 5);
}

TEST(MediaRtp, WireForm) {
  media::RtpPacket p;
  p.payload_type = 98;
  p.marker = true;
  p.sequence = 0x1234;
  p.timestamp = 0xA1B2C3D4;
  p.ssrc = 0x01020304;
  p.payload = {0xEE};
  EXPECT_EQ(p.serialize(), (Bytes{0x80, 0xE2, 0x12, 0x34, 0xA1, 0xB2, 0xC3, 0xD4, 1, 2, 3, 4, 0xEE}));
}

}  // namespace

namespace {

// Random frames: every packetiser keeps its payload limit, numbers its packets in
// order, marks only the last one and keeps the state's rules, whatever the bytes.
TEST(MediaRtp, RandomFramesKeepThePacketRules) {
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> size(0, 5000);
  for (int round = 0; round < 300; ++round) {
    Bytes data(static_cast<std::size_t>(size(rng)));
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    if (round % 3 == 0 && data.size() > 8) {  // now and then a start code or two
      data[0] = data[1] = 0;
      data[2] = 1;
      data[data.size() / 2] = 0;
      data[data.size() / 2 + 1] = 0;
      data[data.size() / 2 + 2] = 1;
    }
    media::Av1RtpState av1{static_cast<std::uint32_t>(rng()), static_cast<std::uint16_t>(rng())};
    media::Vp9RtpState vp9{static_cast<std::uint32_t>(rng()), static_cast<std::uint16_t>(rng()),
                           static_cast<std::uint16_t>(rng() & 0x7FFF)};
    media::H264RtpState h264{static_cast<std::uint32_t>(rng()), static_cast<std::uint16_t>(rng())};
    const auto a0 = av1;
    const auto v0 = vp9;
    const auto h0 = h264;
    const auto pa = media::packetize_av1(av1, data, kFrame30, round % 2 == 0);
    const auto pv = media::packetize_vp9(vp9, data, kFrame30, round % 2 == 0);
    const auto ph = media::packetize_h264(h264, data, kFrame30);
    expect_header(pa, 96, a0.sequence, a0.timestamp);
    expect_header(pv, 98, v0.sequence, v0.timestamp);
    expect_header(ph, 102, h0.sequence, h0.timestamp);
    EXPECT_EQ(pa.empty(), data.empty());
    EXPECT_EQ(pv.empty(), data.empty());
    EXPECT_EQ(static_cast<std::uint16_t>(av1.sequence - a0.sequence), pa.size());
    EXPECT_EQ(static_cast<std::uint16_t>(vp9.sequence - v0.sequence), pv.size());
    EXPECT_EQ(static_cast<std::uint16_t>(h264.sequence - h0.sequence), ph.size());
    EXPECT_EQ(av1.timestamp - a0.timestamp, pa.empty() ? 0u : 3000u);
    EXPECT_EQ(h264.timestamp - h0.timestamp, ph.empty() ? 0u : 3000u);
    // VP9 carries the frame unchanged behind its descriptors.
    Bytes joined;
    for (const auto& p : pv) {
      const std::size_t d = (p.payload[0] & 0x40) ? 4 : 3;
      joined.insert(joined.end(), p.payload.begin() + static_cast<std::ptrdiff_t>(d), p.payload.end());
    }
    EXPECT_EQ(joined, data);
  }
}

}  // namespace
