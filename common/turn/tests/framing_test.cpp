// TURN TCP URLs, the datagram and stream framing, and the one-warning rule.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/turn/turn.hpp"

namespace {

using turn::PortSplit;
using turn::Target;
using Bytes = std::vector<std::uint8_t>;

struct UrlCase {
  const char* url;
  std::optional<Target> host;     // first_colon (the host program)
  std::optional<Target> desktop;  // last_colon (the desktop program)
};

const std::optional<Target> kNo;
std::optional<Target> T(const char* h, std::uint16_t p) { return Target{h, p}; }

TEST(turn_url, ParsesTheTcpFormAndRefusesEverythingElse) {
  const UrlCase cases[] = {
      {"turn:relay1?transport=tcp", T("relay1", 3478), T("relay1", 3478)},
      {"turn:relay1:443?transport=tcp", T("relay1", 443), T("relay1", 443)},
      {"turn:relay1:+3478?transport=tcp", T("relay1", 3478), T("relay1", 3478)},
      {"turn:relay1:0?transport=tcp", T("relay1", 0), T("relay1", 0)},
      {"turn:relay1:65535?transport=tcp", T("relay1", 65535), T("relay1", 65535)},
      {"turn:192.0.2.10?transport=tcp", T("192.0.2.10", 3478), T("192.0.2.10", 3478)},
      {"turn:[2001:db8::1]:5349?transport=tcp", T("2001:db8::1", 5349), T("2001:db8::1", 5349)},
      {"turn:[2001:db8::1]?transport=tcp", T("2001:db8::1", 3478), T("2001:db8::1", 3478)},
      // Several colons without brackets: the host program refuses, the desktop splits at the last.
      {"turn:2001:db8::1?transport=tcp", kNo, T("2001:db8:", 1)},
      {"turn:a:b:443?transport=tcp", kNo, T("a:b", 443)},
      // Not TURN TCP URLs.
      {"turn:[]?transport=tcp", kNo, kNo},
      {"turn:[]:3478?transport=tcp", kNo, kNo},
      {"turn:[::1?transport=tcp", kNo, kNo},
      {"turn:[::1]x?transport=tcp", kNo, kNo},
      {"turn::3478?transport=tcp", kNo, kNo},
      {"turn:relay1:?transport=tcp", kNo, kNo},
      {"turn:relay1:+?transport=tcp", kNo, kNo},
      {"turn:relay1:-1?transport=tcp", kNo, kNo},
      {"turn:relay1:44a?transport=tcp", kNo, kNo},
      {"turn:relay1:70000?transport=tcp", kNo, kNo},
      {"turn:relay1:65536?transport=tcp", kNo, kNo},
      {"turn:relay1?transport=TCP", kNo, kNo},
      {"turn:relay1?transport=tcp&x=1", kNo, kNo},
      {"turn:relay1?transport=udp", kNo, kNo},
      {"turn:relay1?transport=tcp?", kNo, kNo},
      {"turn:?transport=tcp", kNo, kNo},
      {"turns:relay1?transport=tcp", kNo, kNo},
      {"TURN:relay1?transport=tcp", kNo, kNo},
      {"stun:relay1?transport=tcp", kNo, kNo},
      {"turn:relay1", kNo, kNo},
      {"turn:", kNo, kNo},
      {"turn", kNo, kNo},
      {"", kNo, kNo},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(turn::parse_tcp_url(c.url, PortSplit::first_colon), c.host) << "host: " << c.url;
    EXPECT_EQ(turn::parse_tcp_url(c.url, PortSplit::last_colon), c.desktop) << "desktop: " << c.url;
  }
  EXPECT_EQ(turn::local_url(40123), "turn:127.0.0.1:40123");
}

Bytes stun(std::uint16_t length, std::size_t extra = 0, bool cookie = true) {
  Bytes b(20 + length + extra, 0);
  b[0] = 0x00;
  b[1] = 0x01;  // Binding request
  b[2] = std::uint8_t(length >> 8);
  b[3] = std::uint8_t(length);
  if (cookie) {
    b[4] = 0x21, b[5] = 0x12, b[6] = 0xA4, b[7] = 0x42;
  }
  for (std::size_t i = 8; i < b.size(); ++i) b[i] = std::uint8_t(i * 13 + length);
  return b;
}

Bytes channel_data(std::uint16_t length, std::size_t extra = 0) {
  Bytes b(4 + length + extra, 0);
  b[0] = 0x40;
  b[1] = 0x01;
  b[2] = std::uint8_t(length >> 8);
  b[3] = std::uint8_t(length);
  for (std::size_t i = 4; i < b.size(); ++i) b[i] = std::uint8_t(i * 7 + 1);
  return b;
}

Bytes prefix(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + std::ptrdiff_t(n)); }

TEST(turn_framing, FramesDatagramsForTcp) {
  struct Case {
    const char* name;
    Bytes in;
    std::optional<Bytes> out;
    const char* error;
  };
  const Bytes cd5 = channel_data(5);
  Bytes cd5_padded = cd5;
  cd5_padded.resize(12, 0);
  Bytes cd5_extra = channel_data(5, 6);
  const Case cases[] = {
      {"empty", {}, {}, "TURN datagram is too short"},
      {"three bytes", {0x00, 0x01, 0x00}, {}, "TURN datagram is too short"},
      {"stun length 0", stun(0), stun(0), nullptr},
      {"stun length 8", stun(8), stun(8), nullptr},
      {"stun trailing bytes dropped", stun(8, 5), prefix(stun(8, 5), 28), nullptr},
      {"stun length 2", stun(2), {}, "TURN STUN header is incomplete"},
      {"stun 19 bytes", prefix(stun(0), 19), {}, "TURN STUN header is incomplete"},
      {"stun without cookie", stun(4, 0, false), {}, "TURN STUN header is incomplete"},
      {"stun short", prefix(stun(8), 24), {}, "TURN STUN datagram is short"},
      {"channel data length 5 padded", cd5, cd5_padded, nullptr},
      {"channel data length 8 unpadded", channel_data(8), channel_data(8), nullptr},
      {"channel data length 0", channel_data(0), channel_data(0), nullptr},
      {"channel data trailing bytes dropped", cd5_extra, [&] { Bytes b = prefix(cd5_extra, 9); b.resize(12, 0); return b; }(), nullptr},
      {"channel data short", prefix(channel_data(8), 11), {}, "TURN ChannelData datagram is short"},
      {"top bits 10", {0x80, 0, 0, 0}, {}, "TURN datagram is neither STUN nor ChannelData"},
      {"top bits 11", {0xC0, 0, 0, 0, 0}, {}, "TURN datagram is neither STUN nor ChannelData"},
  };
  for (const auto& c : cases) {
    auto r = turn::frame_datagram(c.in);
    if (c.out) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, *c.out) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(turn_framing, TakesWholeMessagesFromTheStream) {
  using turn::Take;
  // Single judgements at the front of the stream.
  struct Case {
    const char* name;
    Bytes pending;
    Take take;
    std::size_t left;  // bytes left in pending
  };
  Bytes wrong_cookie_19 = prefix(stun(0, 0, false), 19);
  const Case cases[] = {
      {"3 bytes", {0x00, 0x01, 0x00}, Take::need_more, 3},
      {"19 stun bytes, even with a wrong cookie", wrong_cookie_19, Take::need_more, 19},
      {"stun without cookie", stun(0, 0, false), Take::invalid, 20},
      {"stun length not a multiple of 4", stun(2), Take::invalid, 22},
      {"stun body missing", prefix(stun(8), 27), Take::need_more, 27},
      {"top bits 10", {0x80, 0, 0, 0}, Take::invalid, 4},
      {"top bits 11", {0xC0, 0, 0, 0}, Take::invalid, 4},
      {"channel data without its padding", prefix([] { Bytes b = channel_data(5); b.resize(12, 0); return b; }(), 11),
       Take::need_more, 11},
  };
  for (const auto& c : cases) {
    Bytes p = c.pending;
    auto r = turn::take_frame(p);
    EXPECT_EQ(r.take, c.take) << c.name;
    EXPECT_EQ(p.size(), c.left) << c.name;
  }

  // A stream of messages, fed in every split: each message comes out once, whole, in order,
  // without padding, however the reads cut it.
  const std::vector<Bytes> messages = {stun(0), channel_data(5), stun(12), channel_data(8), channel_data(1)};
  Bytes stream;
  for (const auto& m : messages) {
    auto framed = turn::frame_datagram(m);
    ASSERT_TRUE(framed.ok());
    stream.insert(stream.end(), framed->begin(), framed->end());
  }
  for (std::size_t cut = 1; cut <= stream.size(); ++cut) {
    Bytes pending;
    std::vector<Bytes> out;
    for (std::size_t at = 0; at < stream.size(); at += cut) {
      const auto end = std::min(stream.size(), at + cut);
      pending.insert(pending.end(), stream.begin() + std::ptrdiff_t(at), stream.begin() + std::ptrdiff_t(end));
      for (;;) {
        auto r = turn::take_frame(pending);
        ASSERT_NE(r.take, Take::invalid) << "cut " << cut;
        if (r.take == Take::need_more) break;
        out.push_back(std::move(r.frame));
      }
    }
    EXPECT_EQ(out, messages) << "reads of " << cut << " bytes";
    EXPECT_TRUE(pending.empty());
  }

  // One and a half messages: one comes out, the half stays at the front.
  Bytes half = stun(8);
  half.insert(half.end(), messages[1].begin(), messages[1].begin() + 6);
  auto r = turn::take_frame(half);
  EXPECT_EQ(r.take, Take::frame);
  EXPECT_EQ(r.frame, stun(8));
  EXPECT_EQ(half, prefix(messages[1], 6));
}

TEST(turn_warning, OneWarningPerLatch) {
  turn::WarningLatch latch;
  std::vector<std::string> written;
  turn::Settings settings;
  settings.latch = &latch;
  settings.warn = [&](std::string_view w) { written.emplace_back(w); };
  for (int i = 0; i < 5; ++i) turn::warn_unavailable_once(settings);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], "TURN TCP 中继暂不可用，继续尝试其他候选。");
  EXPECT_TRUE(latch.fired());
  // Another caller's settings with the same latch stay silent too.
  turn::Settings other = settings;
  turn::warn_unavailable_once(other);
  EXPECT_EQ(written.size(), 1u);
}

}  // namespace
