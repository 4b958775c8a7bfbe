// Two of our peer connections in one process, over 127.0.0.1.
#include <gtest/gtest.h>

#include <map>

#include "common/rtc/tests/support.hpp"

namespace {

using namespace rtc_test;

struct Peer {
  std::shared_ptr<rtc::PeerConnection> pc;
  std::vector<rtc::IceCandidate> candidates;
  std::vector<rtc::PeerConnectionState> states;
  bool gathered = false;
  std::vector<std::shared_ptr<rtc::DataChannel>> remote_channels;
};

void watch(Peer& p, Peer& other, Signal& sig) {
  p.pc->on_local_candidate([&p, &other, &sig](const rtc::IceCandidate& c) {
    p.candidates.push_back(c);
    if (other.pc->remote_description()) {
      EXPECT_TRUE(other.pc->add_ice_candidate(c).ok());
    }
    sig.notify();
  });
  p.pc->on_gathering_state([&p, &sig](rtc::IceGatheringState s) {
    if (s == rtc::IceGatheringState::complete) p.gathered = true;
    sig.notify();
  });
  p.pc->on_connection_state([&p, &sig](rtc::PeerConnectionState s) {
    p.states.push_back(s);
    sig.notify();
  });
  p.pc->on_data_channel([&p, &sig](std::shared_ptr<rtc::DataChannel> ch) {
    p.remote_channels.push_back(std::move(ch));
    sig.notify();
  });
}

TEST(rtc_loopback, DataChannelsNegotiateConnectAndCarryMessages) {
  RTC_SKIP_WITHOUT_PLUGINS();
  asio::io_context io;
  Signal sig(io.get_executor());
  Peer a, b;
  auto pa = rtc::PeerConnection::create(io.get_executor(), loopback());
  auto pb = rtc::PeerConnection::create(io.get_executor(), loopback());
  ASSERT_TRUE(pa.ok()) << pa.error().chain();
  ASSERT_TRUE(pb.ok()) << pb.error().chain();
  a.pc = *pa;
  b.pc = *pb;
  watch(a, b, sig);
  watch(b, a, sig);
  ChannelLog chat_a, lossy_a, chat_b;

  run(io, [&]() -> asio::awaitable<void> {
    auto chat = a.pc->create_data_channel("chat");
    rtc::DataChannelInit lossy_init;
    lossy_init.ordered = false;
    lossy_init.max_retransmits = 0;
    auto lossy = a.pc->create_data_channel("lossy", lossy_init);
    EXPECT_TRUE(chat.ok() && lossy.ok());
    if (!chat.ok() || !lossy.ok()) co_return;
    log_channel(*chat, chat_a, sig);
    log_channel(*lossy, lossy_a, sig);
    EXPECT_FALSE((*chat)->send_text("too early").ok());

    auto offer = co_await a.pc->create_offer();
    EXPECT_TRUE(offer.ok()) << (offer.ok() ? "" : offer.error().chain());
    if (!offer.ok()) co_return;
    EXPECT_NE(offer->sdp.find("a=max-message-size:65536\r\n"), std::string::npos);
    EXPECT_TRUE((co_await a.pc->set_local_description(*offer)).ok());
    EXPECT_TRUE((co_await b.pc->set_remote_description(*offer)).ok());
    for (const auto& c : a.candidates) EXPECT_TRUE(b.pc->add_ice_candidate(c).ok());
    auto answer = co_await b.pc->create_answer();
    EXPECT_TRUE(answer.ok());
    if (!answer.ok()) co_return;
    EXPECT_EQ(answer->type, rtc::SdpType::answer);
    EXPECT_NE(answer->sdp.find("a=max-message-size:65536\r\n"), std::string::npos);
    EXPECT_TRUE((co_await b.pc->set_local_description(*answer)).ok());
    EXPECT_TRUE((co_await a.pc->set_remote_description(*answer)).ok());
    for (const auto& c : b.candidates) EXPECT_TRUE(a.pc->add_ice_candidate(c).ok());

    EXPECT_TRUE(co_await sig.wait([&] {
      return a.pc->connection_state() == rtc::PeerConnectionState::connected &&
             b.pc->connection_state() == rtc::PeerConnectionState::connected && a.gathered && b.gathered &&
             chat_a.open && lossy_a.open && b.remote_channels.size() == 2;
    })) << "connected a=" << to_string(a.pc->connection_state()) << " b=" << to_string(b.pc->connection_state());
    if (b.remote_channels.size() != 2) co_return;

    // Candidates: sdpMid and usernameFragment from our own description.
    auto media = rtc::sdp::parse(a.pc->local_description()->sdp);
    CO_ASSERT(!a.candidates.empty());
    for (const auto& c : a.candidates) {
      EXPECT_EQ(c.candidate.rfind("candidate:", 0), 0u) << c.candidate;
      EXPECT_NE(c.candidate.find("127.0.0.1"), std::string::npos) << c.candidate;
      EXPECT_NE(c.candidate.find(" UDP "), std::string::npos) << c.candidate;
      CO_ASSERT(c.sdp_mline_index && *c.sdp_mline_index < media.size());
      EXPECT_EQ(c.sdp_mid, media[*c.sdp_mline_index].mid);
      EXPECT_TRUE(c.username_fragment && !c.username_fragment->empty());
      EXPECT_EQ(c.username_fragment, media[*c.sdp_mline_index].ice_ufrag);
    }
    EXPECT_EQ(a.states.front(), rtc::PeerConnectionState::connecting);

    std::map<std::string, std::shared_ptr<rtc::DataChannel>> remote;
    for (auto& ch : b.remote_channels) remote[ch->label()] = ch;
    CO_ASSERT(remote.count("chat") && remote.count("lossy"));
    EXPECT_TRUE(remote["chat"]->ordered());
    EXPECT_FALSE(remote["lossy"]->ordered());
    // Events that came before the handler are replayed to it.
    log_channel(remote["chat"], chat_b, sig);
    EXPECT_TRUE(chat_b.open);

    const std::string utf8 = "h\xC3\xA9llo \xE2\x82\xAC";
    const std::string big(50000, 'x');
    const std::vector<std::uint8_t> bin = {0, 1, 2, 255, 0};
    EXPECT_TRUE((*chat)->send_text(utf8).ok());
    EXPECT_TRUE((*chat)->send_binary(bin).ok());
    EXPECT_TRUE((*chat)->send_text(big).ok());
    EXPECT_TRUE(remote["chat"]->send_text("\xFF\xFE").ok());
    EXPECT_FALSE((*chat)->send_text(std::string("a\0b", 3)).ok());
    EXPECT_TRUE(co_await sig.wait([&] { return chat_b.messages.size() >= 3 && !chat_a.messages.empty(); }))
        << chat_b.messages.size() << " " << chat_a.messages.size();
    if (chat_b.messages.size() < 3 || chat_a.messages.empty()) co_return;
    EXPECT_EQ(chat_b.messages[0].data, utf8);
    EXPECT_TRUE(chat_b.messages[0].valid_utf8);
    EXPECT_FALSE(chat_b.messages[0].binary);
    EXPECT_TRUE(chat_b.messages[1].binary);
    EXPECT_EQ(chat_b.messages[1].data, std::string("\0\1\2\xff\0", 5));
    EXPECT_EQ(chat_b.messages[2].data.size(), 50000u);
    EXPECT_EQ(chat_a.messages[0].data, "\xFF\xFE");
    EXPECT_FALSE(chat_a.messages[0].valid_utf8);

    // Buffered amount rises while a burst is queued and drains with the low-threshold event.
    (*chat)->set_buffered_amount_low_threshold(16384);
    EXPECT_EQ((*chat)->buffered_amount_low_threshold(), 16384u);
    const std::string chunk(60000, 'b');
    std::uint64_t peak = 0;
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE((*chat)->send_text(chunk).ok());
      peak = std::max(peak, (*chat)->buffered_amount());
    }
    EXPECT_GT(peak, 16384u);
    EXPECT_TRUE(co_await sig.wait([&] { return chat_a.low > 0 && chat_b.messages.size() >= 23; }));
    EXPECT_LE((*chat)->buffered_amount(), 16384u);

    co_await a.pc->close();
    EXPECT_EQ(a.pc->connection_state(), rtc::PeerConnectionState::closed);
    EXPECT_TRUE(chat_a.closed);
    EXPECT_FALSE((*chat)->send_text("after close").ok());
    EXPECT_FALSE((co_await a.pc->create_offer()).ok());
    // The far side is told: its channel closes without its own close.
    EXPECT_TRUE(co_await sig.wait([&] { return chat_b.closed; },
                                  std::chrono::duration_cast<std::chrono::milliseconds>(test_support::scaled(2s))));
    co_await b.pc->close();
    EXPECT_TRUE(chat_b.closed);
  });
}

TEST(rtc_loopback, BadInputIsRefusedWithErrors) {
  // The product's limit on a description; the tests run with it scaled by the load factor.
  EXPECT_EQ(rtc::Configuration{}.description_limit, std::chrono::seconds(10));
  RTC_SKIP_WITHOUT_PLUGINS();
  asio::io_context io;
  struct Case {
    const char* url;
    bool ok;
  };
  const Case urls[] = {
      {"stun:127.0.0.1:3478", true},     {"turn:127.0.0.1?transport=udp", true},
      {"turns:[::1]:5349", true},        {"http://127.0.0.1", false},
      {"stun:", false},                  {"turn:127.0.0.1:99999", false},
      {"turn:127.0.0.1:3478?x=y", false}, {"no-scheme", false},
  };
  for (const auto& c : urls) {
    rtc::Configuration cfg;
    cfg.ice_servers.push_back({{c.url}, "user:name@x", "p@ss/word"});
    EXPECT_EQ(rtc::PeerConnection::create(io.get_executor(), cfg).ok(), c.ok) << c.url;
  }
  rtc::Configuration bad_address;
  bad_address.local_addresses = {"::1"};
  EXPECT_FALSE(rtc::PeerConnection::create(io.get_executor(), bad_address).ok());

  auto pc = rtc::PeerConnection::create(io.get_executor(), loopback());
  ASSERT_TRUE(pc.ok());
  auto& p = **pc;
  rtc::DataChannelInit both;
  both.max_retransmits = 1;
  both.max_packet_lifetime = 100;
  EXPECT_FALSE(p.create_data_channel("x", both).ok());
  EXPECT_FALSE(p.add_ice_candidate({"candidate:1 1 UDP 1 127.0.0.1 9 typ host", "0", 0, {}}).ok());
  EXPECT_FALSE(p.add_video_sender({}).ok());
  run(io, [&]() -> asio::awaitable<void> {
    auto answer = co_await p.create_answer();  // no remote offer: webrtcbin's promise error
    EXPECT_FALSE(answer.ok());
    // Named first: GCC 12 relocates braced temporaries in co_await expressions bitwise.
    const rtc::SessionDescription junk{rtc::SdpType::offer, "not sdp"};
    EXPECT_FALSE((co_await p.set_remote_description(junk)).ok());
    co_await p.close();
  });
}

}  // namespace
