// RTCP feedback into the media controller: loss, round-trip time, receiver estimates and
// keyframe requests, one batch at a time.
#include <gtest/gtest.h>

#include "host/signaling/rtcp_reader.hpp"

namespace {

using namespace rtc::rtcp;

struct Calls {
  int keyframes = 0;
  struct Update {
    double loss;
    std::optional<std::uint32_t> rtt, remb;
  };
  std::vector<Update> updates;
};

struct Reader {
  Calls calls;
  std::uint32_t now = 1'000'000;
  peer_session::RtcpReader reader{peer_session::RtcpReader::Target{
                                      [this] { ++calls.keyframes; },
                                      [this](double l, std::optional<std::uint32_t> r, std::optional<std::uint32_t> b) {
                                        calls.updates.push_back({l, r, b});
                                      }},
                                  [this] { return now; }};
};

ReceiverReport rr(std::vector<std::uint8_t> fractions, std::uint32_t lsr = 0, std::uint32_t dlsr = 0) {
  ReceiverReport r;
  for (auto f : fractions) {
    ReportBlock b;
    b.fraction_lost = f;
    b.last_sr = lsr;
    b.delay_since_last_sr = dlsr;
    r.blocks.push_back(b);
  }
  return r;
}

Remb remb(std::uint64_t bps) {
  Remb r;
  r.bitrate_bps = bps;
  return r;
}

TEST(RtcpReader, PliAndFirInOneBatchGiveOneRequest) {
  Reader r;
  r.reader.on_batch({Pli{}, Fir{}});
  EXPECT_EQ(r.calls.keyframes, 1);
  EXPECT_TRUE(r.calls.updates.empty());
}

TEST(RtcpReader, EveryPliReachesTheRateLimitedRequestAlsoWithoutLoss) {
  Reader r;
  r.reader.on_batch({Pli{}});
  r.reader.on_batch({Pli{}});
  r.reader.on_batch({Fir{}});
  EXPECT_EQ(r.calls.keyframes, 3);
}

TEST(RtcpReader, ReportWithoutBlocksChangesNothing) {
  Reader r;
  r.reader.on_batch({ReceiverReport{}});
  EXPECT_TRUE(r.calls.updates.empty());
}

TEST(RtcpReader, CongestionDecidesWhetherTheEstimatePasses) {
  struct Case {
    std::uint8_t fraction;
    std::uint64_t remb;
    std::optional<std::uint32_t> expected_remb;
  } cases[] = {{6, 1'000'000, 1'000'000u}, {5, 1'000'000, std::nullopt}, {6, 80'000, 150'000u}};
  for (const auto& c : cases) {
    Reader r;
    r.reader.on_batch({rr({c.fraction}), remb(c.remb)});
    ASSERT_EQ(r.calls.updates.size(), 1u);
    EXPECT_DOUBLE_EQ(r.calls.updates[0].loss, c.fraction / 256.0);
    EXPECT_EQ(r.calls.updates[0].remb, c.expected_remb) << int(c.fraction);
    EXPECT_FALSE(r.calls.updates[0].rtt);
  }
}

TEST(RtcpReader, RoundTripTimeAndItsCongestionEdge) {
  // rtt = now - lsr - dlsr in 1/65536 s; 150 ms is not congested, 151 ms is.
  for (auto [ms, congested] : {std::pair{150u, false}, std::pair{151u, true}}) {
    Reader r;
    const std::uint32_t ticks = ms * 65536 / 1000 + 1;
    r.reader.on_batch({rr({0}, r.now - ticks - 100, 100), remb(2'000'000)});
    ASSERT_EQ(r.calls.updates.size(), 1u);
    EXPECT_EQ(r.calls.updates[0].rtt, ms);
    EXPECT_EQ(r.calls.updates[0].remb.has_value(), congested) << ms;
  }
}

TEST(RtcpReader, InvalidRoundTripSamplesAreSkippedAndTheLastOneKept) {
  Reader r;
  r.reader.on_batch({rr({0}, r.now - 6554 - 10, 10)});  // 100 ms
  EXPECT_EQ(r.calls.updates.back().rtt, 100u);
  r.reader.on_batch({rr({0}, 0, 10)});            // no LSR
  r.reader.on_batch({rr({0}, r.now - 10, 0)});    // no DLSR
  r.reader.on_batch({rr({0}, r.now - 400'000, 1)});  // 6 s
  ASSERT_EQ(r.calls.updates.size(), 4u);
  for (const auto& u : r.calls.updates) EXPECT_EQ(u.rtt, 100u);
}

TEST(RtcpReader, LargestLossOfTheBatchAndRembAlone) {
  Reader r;
  r.reader.on_batch({remb(500'000)});
  ASSERT_EQ(r.calls.updates.size(), 1u);
  EXPECT_EQ(r.calls.updates[0].loss, 0.0);
  EXPECT_FALSE(r.calls.updates[0].remb);
  r.reader.on_batch({rr({3}), rr({13})});
  EXPECT_DOUBLE_EQ(r.calls.updates[1].loss, 13 / 256.0);
  EXPECT_DOUBLE_EQ(r.reader.last_loss(), 13 / 256.0);
}

TEST(RtcpReader, LossLowersTheControllersBitrateAndRecoveryRaisesIt) {
  media::StreamProfile profile;
  media::MediaController controller(profile, std::make_shared<media::ActivityLease>(true, 30000));
  peer_session::RtcpReader reader(controller);
  const double full = media::capture_settings(controller).max_bitrate;
  for (int i = 0; i < 3; ++i) reader.on_batch({rr({64})});  // 25 % loss: congested
  const double lowered = media::capture_settings(controller).max_bitrate;
  EXPECT_LT(lowered, full);
  EXPECT_NEAR(controller.adaptive().bitrate_scale, 0.75 * 0.75 * 0.75, 1e-9);
  for (int i = 0; i < 3; ++i) reader.on_batch({rr({0})});
  EXPECT_GT(media::capture_settings(controller).max_bitrate, lowered);
}

TEST(CompactNtp, MiddleBitsOfTheNtpTime) {
  const std::uint32_t a = peer_session::compact_ntp_now();
  const auto unix_s = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const std::uint32_t expected_high = static_cast<std::uint32_t>((unix_s + 2'208'988'800ull) & 0xffff);
  EXPECT_NEAR(double(a >> 16), double(expected_high), 1.0);
}

}  // namespace
