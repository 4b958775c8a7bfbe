// Closed peer connections give back what they held: the ICE agent's sockets, the pipeline's
// threads and its wakeup descriptors.
#include <gtest/gtest.h>

#include "common/rtc/tests/support.hpp"
#include "tests/support/process_usage.hpp"

// Its own namespace: the file shares its unit with the rest of the program.
namespace release_cases {
namespace {

using namespace rtc_test;

struct Side {
  std::shared_ptr<rtc::PeerConnection> pc;
  std::vector<rtc::IceCandidate> candidates;
  std::vector<std::shared_ptr<rtc::DataChannel>> remote_channels;
};

rtc::VideoSenderInit video_init() {
  rtc::VideoSenderInit init;
  init.codecs = {rtc::sdp::Codec{96, "VP8", 90000, "", {"nack", "nack pli", "goog-remb"}}};
  return init;
}

// One connected pair (data channel on both sides, a video sender on the offerer), then closed and
// dropped.
void connect_and_close(asio::io_context& io) {
  Signal sig(io.get_executor());
  Side a, b;
  auto pa = rtc::PeerConnection::create(io.get_executor(), loopback());
  auto pb = rtc::PeerConnection::create(io.get_executor(), loopback());
  ASSERT_TRUE(pa.ok() && pb.ok());
  a.pc = *pa;
  b.pc = *pb;
  for (auto* s : {&a, &b}) {
    Side& other = s == &a ? b : a;
    s->pc->on_local_candidate([s, &other, &sig](const rtc::IceCandidate& c) {
      s->candidates.push_back(c);
      if (other.pc->remote_description()) (void)other.pc->add_ice_candidate(c);
      sig.notify();
    });
    s->pc->on_connection_state([&sig](rtc::PeerConnectionState) { sig.notify(); });
    s->pc->on_data_channel([s, &sig](std::shared_ptr<rtc::DataChannel> ch) {
      s->remote_channels.push_back(std::move(ch));
      sig.notify();
    });
  }
  auto video = a.pc->add_video_sender(video_init());
  ASSERT_TRUE(video.ok()) << video.error().chain();
  auto chat = a.pc->create_data_channel("chat");
  ASSERT_TRUE(chat.ok());
  run(io, [&]() -> asio::awaitable<void> {
    auto offer = co_await a.pc->create_offer();
    CO_ASSERT(offer.ok());
    CO_ASSERT((co_await a.pc->set_local_description(*offer)).ok());
    CO_ASSERT((co_await b.pc->set_remote_description(*offer)).ok());
    for (const auto& c : a.candidates) EXPECT_TRUE(b.pc->add_ice_candidate(c).ok());
    auto answer = co_await b.pc->create_answer();
    CO_ASSERT(answer.ok());
    CO_ASSERT((co_await b.pc->set_local_description(*answer)).ok());
    CO_ASSERT((co_await a.pc->set_remote_description(*answer)).ok());
    for (const auto& c : b.candidates) EXPECT_TRUE(a.pc->add_ice_candidate(c).ok());
    EXPECT_TRUE(co_await sig.wait([&] {
      return a.pc->connection_state() == rtc::PeerConnectionState::connected &&
             b.pc->connection_state() == rtc::PeerConnectionState::connected && !b.remote_channels.empty();
    }));
    co_await a.pc->close();
    co_await b.pc->close();
  });
}

TEST(rtc_release, ClosedConnectionsReleaseTheirDescriptors) {
  RTC_SKIP_WITHOUT_PLUGINS();
  asio::io_context io;
  // The first cycle creates what GStreamer keeps for the process (its thread pools, registry).
  connect_and_close(io);
  io.restart();
  io.poll();
  const auto before = test_support::process_usage();
  constexpr int kCycles = 4;
  for (int i = 0; i < kCycles; ++i) {
    connect_and_close(io);
    if (HasFailure()) return;
  }
  io.restart();
  io.poll();
  const auto after = test_support::process_usage();
  // A leaked connection holds several sockets and wakeup descriptors of its own: allow less than one.
  EXPECT_LE(after.fds, before.fds + 2) << "before: " << before << "; after " << kCycles << " cycles: " << after;
}

}  // namespace
}  // namespace release_cases
