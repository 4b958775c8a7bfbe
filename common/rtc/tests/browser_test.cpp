// The WebRTC layer against headless Chromium, inside the test network namespace.
#include "common/rtc/tests/browser.hpp"

#include <algorithm>
#include <deque>
#include <set>

namespace {

using namespace rtc_test;

using rtc_browser = BrowserTest;

TEST_F(rtc_browser, OfferedVp9DecodesAndFeedbackComesBack) {
  RTC_REQUIRE_NETNS();
  ASSERT_TRUE(create());

  std::optional<std::uint16_t> drop_target;
  bool dropped = false;
  rtc::VideoSenderInit init;
  init.codecs = {{98, "VP9", 90000, "profile-id=0", kFeedback},
                 {102, "H264", 90000, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", kFeedback}};
  init.drop_on_first_send = [&](std::uint16_t seq) {
    if (drop_target && seq == *drop_target) return dropped = true;
    return false;
  };
  auto video = pc->add_video_sender(init);
  ASSERT_TRUE(video.ok()) << video.error().chain();
  auto sender = *video;

  ASSERT_TRUE(create_our_channels());

  int plis = 0;
  std::vector<rtc::NackOutcome> nacks;
  Vp9Source source;
  sender->on_rtcp([&](const std::vector<rtc::rtcp::Packet>& packets) {
    for (const auto& p : packets) {
      const auto* pli = std::get_if<rtc::rtcp::Pli>(&p);
      if (pli && pli->media_ssrc == sender->ssrc()) {
        ++plis;
        source.request_keyframe();
      }
      if (std::holds_alternative<rtc::rtcp::Fir>(p)) source.request_keyframe();
    }
    sig.notify();
  });
  sender->on_nack([&](const rtc::NackOutcome& n) {
    nacks.push_back(n);
    sig.notify();
  });

  // Forward packets once negotiated, starting past the first keyframe so that Chromium has to ask.
  int frames_skipped = 0, send_errors = 0;
  bool closing = false;
  std::uint16_t last_seq = 0;
  ASSERT_TRUE(source.start(io.get_executor(), [&](std::vector<std::uint8_t> p) {
    if (p.size() < 12) return;
    if (closing) return;
    if (!sender->negotiated_codec() || frames_skipped < 10) {
      if (p[1] & 0x80) ++frames_skipped;
      return;
    }
    last_seq = std::uint16_t((p[2] << 8) | p[3]);
    if (auto sent = sender->send_rtp(p); !sent.ok() && send_errors++ == 0) ADD_FAILURE() << sent.error().chain();
  }));

  ASSERT_TRUE(start_browser());
  run(io, [&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await offer_to(*pc, browser));
    auto codec = sender->negotiated_codec();
    CO_ASSERT(codec);
    EXPECT_EQ(codec->encoding_name, "VP9");
    EXPECT_EQ(codec->payload_type, 98);
    EXPECT_NE(pc->local_description()->sdp.find("a=rtcp-fb:98 nack pli"), std::string::npos);
    EXPECT_NE(pc->local_description()->sdp.find("a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"),
              std::string::npos);

    EXPECT_TRUE(co_await sig.wait([&] {
      return pc->connection_state() == rtc::PeerConnectionState::connected && message_log.open && image_log.open;
    })) << "state " << to_string(pc->connection_state());
    EXPECT_TRUE(co_await browser.next("channel-open", [](const json& m) { return m["label"] == "MessageChannel"; }));
    EXPECT_TRUE(co_await browser.next("channel-open", [](const json& m) { return m["label"] == "ImageTransfer"; }));
    EXPECT_TRUE(message->send_text("ping \xE2\x9C\x93").ok());
    EXPECT_TRUE(co_await sig.wait([&] { return !message_log.messages.empty(); }));
    if (!message_log.messages.empty()) {
      EXPECT_EQ(message_log.messages[0].data, "ping \xE2\x9C\x93");
    }

    EXPECT_TRUE(co_await sig.wait([&] { return plis > 0; })) << "no PLI from Chromium";
    browser.send({{"type", "wait-video"}, {"frames", 10}});
    auto decoded = co_await browser.next("video");
    CO_ASSERT(decoded);
    EXPECT_FALSE(decoded->contains("timeout")) << "Chromium decoded no frames";
    EXPECT_EQ(decoded->value("codec", ""), "video/VP9");

    drop_target = std::uint16_t(last_seq + 20);
    EXPECT_TRUE(co_await sig.wait([&] {
      for (const auto& n : nacks)
        for (auto s : n.resent)
          if (s == *drop_target) return true;
      return false;
    })) << "the dropped packet was not NACKed and resent (dropped=" << dropped << ")";
    browser.send({{"type", "wait-nack"}, {"count", 1}});
    auto nacked = co_await browser.next("nack");
    CO_ASSERT(nacked);
    EXPECT_FALSE(nacked->contains("timeout"));
    // The resend was the second protection of that packet: the stream must go on past it.
    // Replies stay in the log: each wait names a count no earlier reply reached.
    const int seen = decoded->value("framesDecoded", 0) + 1;
    browser.send({{"type", "wait-video"}, {"frames", seen}});
    auto now = co_await browser.next("video", [&](const json& m) { return m.value("framesDecoded", 0) >= seen; });
    CO_ASSERT(now);
    const int wanted = now->value("framesDecoded", 0) + 30;
    browser.send({{"type", "wait-video"}, {"frames", wanted}});
    auto after = co_await browser.next("video", [&](const json& m) {
      return m.contains("timeout") || m.value("framesDecoded", 0) >= wanted;
    });
    CO_ASSERT(after);
    EXPECT_FALSE(after->contains("timeout")) << "no frames decoded after the resend";
    closing = true;
    co_await pc->close();
  }, 90s);
}

// Chromium offers a data channel only; we answer.
TEST_F(rtc_browser, AnswersADataChannelOfferAndCarriesMessagesBothWays) {
  RTC_REQUIRE_NETNS();
  ASSERT_TRUE(create());
  take_their_channel();
  ASSERT_TRUE(start_browser());
  run(io, [&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await answer_offer_from(*pc, browser, "ov-control-v1"));
    EXPECT_TRUE(co_await sig.wait([&] {
      return pc->connection_state() == rtc::PeerConnectionState::connected && channel && log.open;
    })) << "state " << to_string(pc->connection_state());
    CO_ASSERT(channel);
    EXPECT_EQ(channel->label(), "ov-control-v1");
    EXPECT_TRUE(channel->ordered());
    EXPECT_EQ(channel->state(), rtc::DataChannelState::open);

    // Ours to Chromium (it echoes each message back).
    const std::string hello = "hello \xF0\x9F\x91\x8B";
    const std::string big_text(50000, 'z');
    const std::string bin = pattern(3000);
    EXPECT_TRUE(channel->send_text(hello).ok());
    EXPECT_TRUE(channel->send_binary({reinterpret_cast<const std::uint8_t*>(bin.data()), bin.size()}).ok());
    EXPECT_TRUE(channel->send_text(big_text).ok());
    EXPECT_TRUE(co_await sig.wait([&] { return log.messages.size() >= 3; }));
    CO_ASSERT(log.messages.size() >= 3);
    EXPECT_EQ(log.messages[0].data, hello);
    EXPECT_TRUE(log.messages[0].valid_utf8);
    EXPECT_TRUE(log.messages[1].binary);
    EXPECT_EQ(log.messages[1].data, bin);
    EXPECT_FALSE(log.messages[2].binary);
    EXPECT_EQ(log.messages[2].data.size(), 50000u);
    auto reported = co_await browser.next("message", [](const json& m) { return m["length"] == 50000; });
    EXPECT_TRUE(reported && (*reported)["kind"] == "text");

    // Chromium's own messages to us: 50,000 bytes of two-byte characters, and binary.
    std::string wide;
    for (int i = 0; i < 25000; ++i) wide += "\xC3\xA9";
    browser.send({{"type", "send"}, {"label", "ov-control-v1"}, {"text", wide}});
    browser.send({{"type", "send"}, {"label", "ov-control-v1"}, {"base64", base64(pattern(1500))}});
    EXPECT_TRUE(co_await sig.wait([&] { return log.messages.size() >= 5; }));
    CO_ASSERT(log.messages.size() >= 5);
    EXPECT_EQ(log.messages[3].data, wide);
    EXPECT_TRUE(log.messages[3].valid_utf8);
    EXPECT_TRUE(log.messages[4].binary);
    EXPECT_EQ(log.messages[4].data, pattern(1500));

    // A burst fills the send buffer, which then drains with the low-threshold event.
    channel->set_buffered_amount_low_threshold(65536);
    const std::string chunk = pattern(60000);
    std::uint64_t peak = 0;
    for (int i = 0; i < 30; ++i) {
      EXPECT_TRUE(channel->send_binary({reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()}).ok());
      peak = std::max(peak, channel->buffered_amount());
    }
    EXPECT_GT(peak, 65536u);
    // A low event may already have fired between two sends of the burst: wait for one that finds
    // the buffer drained.
    EXPECT_TRUE(co_await sig.wait([&] { return log.low > 0 && channel->buffered_amount() <= 65536u; }))
        << "no buffered-amount-low event after draining; buffered " << channel->buffered_amount();
    EXPECT_TRUE(co_await sig.wait([&] { return log.messages.size() >= 35; }));
    for (std::size_t i = 5; i < log.messages.size(); ++i) EXPECT_EQ(log.messages[i].data, chunk) << i;
    co_await pc->close();
  }, 60s);
}

// We offer our two channels before the offer; once connected, Chromium opens a channel of its own
// under the same label. Each end must pick stream ids of its own parity (even for the DTLS client,
// odd for the server), or the two channels share one SCTP stream and our messages land on
// Chromium's channel instead of its copy of ours.
struct SharedLabelCase {
  const char* name;
  bool with_video;     // a video m-line ahead of the channels, as the host offers
  bool browser_early;  // Chromium opens its channel as soon as it has answered
  bool host_answers;   // Chromium offers (with its channel in the offer) and we answer
  bool reoffer;        // a second offer and answer once connected, before Chromium's channel
};
void PrintTo(const SharedLabelCase& c, std::ostream* os) { *os << c.name; }

class rtc_browser_shared_label : public BrowserTest, public ::testing::WithParamInterface<SharedLabelCase> {};

TEST_P(rtc_browser_shared_label, ChannelsOfBothEndsKeepTheirOwnStreams) {
  RTC_REQUIRE_NETNS();
  const auto param = GetParam();
  ASSERT_TRUE(create());
  std::shared_ptr<rtc::VideoSender> sender;
  if (param.with_video) {
    rtc::VideoSenderInit init;
    init.codecs = {{98, "VP9", 90000, "profile-id=0", kFeedback}};
    auto video = pc->add_video_sender(init);
    ASSERT_TRUE(video.ok()) << video.error().chain();
    sender = *video;
  }
  ASSERT_TRUE(create_our_channels());
  take_their_channel();
  auto& theirs = channel;
  auto& theirs_log = log;
  ASSERT_TRUE(start_browser());
  run(io, [&]() -> asio::awaitable<void> {
    if (param.host_answers) {
      CO_ASSERT(co_await answer_offer_from(*pc, browser, "MessageChannel"));
    } else {
      CO_ASSERT(co_await offer_to(*pc, browser));
    }
    if (param.browser_early) browser.send({{"type", "create-channel"}, {"label", "MessageChannel"}});
    EXPECT_TRUE(co_await sig.wait([&] {
      return pc->connection_state() == rtc::PeerConnectionState::connected && message_log.open && image_log.open;
    })) << "state " << to_string(pc->connection_state());
    if (param.reoffer) {
      auto offer = co_await pc->create_offer();
      CO_ASSERT(offer.ok());
      auto set = co_await pc->set_local_description(*offer);
      CO_ASSERT(set.ok());
      browser.send({{"type", "offer"}, {"sdp", offer->sdp}});
      const std::string first = pc->remote_description()->sdp;
      auto answer = co_await browser.next("answer", [&](const json& m) { return m.value("sdp", "") != first; });
      CO_ASSERT(answer);
      rtc::SessionDescription remote{rtc::SdpType::answer, (*answer)["sdp"].get<std::string>()};
      auto applying = pc->set_remote_description(std::move(remote));
      auto applied = co_await std::move(applying);
      EXPECT_TRUE(applied.ok()) << applied.error().chain();
      CO_ASSERT(applied.ok());
    }
    auto remote_open = [](const char* label) {
      return [label](const json& m) { return m["label"] == label && m["origin"] == "remote"; };
    };
    auto ours_there = co_await browser.next("channel-open", remote_open("MessageChannel"));
    auto image_there = co_await browser.next("channel-open", remote_open("ImageTransfer"));
    CO_ASSERT(ours_there && image_there);

    // Our stream ids, as both ends see them, are distinct and of one parity: the other one is
    // Chromium's.
    auto our_id = message->id();
    auto image_id = image->id();
    CO_ASSERT(our_id && image_id);
    EXPECT_NE(*our_id, *image_id);
    EXPECT_EQ((*ours_there)["id"], *our_id);
    EXPECT_EQ((*image_there)["id"], *image_id);
    EXPECT_EQ(*our_id % 2, *image_id % 2);
    // The DTLS client takes the even ids, the server the odd ones.
    const bool dtls_client = pc->local_description()->sdp.find("a=setup:active") != std::string::npos;
    EXPECT_EQ(*our_id % 2, dtls_client ? 0 : 1) << "stream id " << *our_id << (dtls_client ? " as DTLS client" : " as DTLS server");

    if (!param.browser_early && !param.host_answers) browser.send({{"type", "create-channel"}, {"label", "MessageChannel"}});
    std::optional<json> made;
    if (param.host_answers) {
      auto opened = browser.next("channel-open", [](const json& m) { return m["origin"] == "local"; });
      made = co_await std::move(opened);
    } else {
      auto reported = browser.next("created");
      made = co_await std::move(reported);
    }
    CO_ASSERT(made);
    EXPECT_TRUE(co_await sig.wait([&] { return theirs && theirs_log.open; })) << "Chromium's channel did not open here";
    CO_ASSERT(theirs);
    EXPECT_EQ(theirs->label(), "MessageChannel");
    auto their_id = theirs->id();
    CO_ASSERT(their_id);
    EXPECT_EQ((*made)["id"], *their_id);
    EXPECT_NE(*their_id % 2, *our_id % 2) << "ours " << *our_id << ", Chromium's " << *their_id;

    // Ours reaches Chromium's copy of ours, and comes back on ours.
    EXPECT_TRUE(message->send_text("from the host").ok());
    auto arrived = co_await browser.next("message", [](const json& m) { return m.value("text", "") == "from the host"; });
    CO_ASSERT(arrived);
    EXPECT_EQ((*arrived)["origin"], "remote");
    EXPECT_EQ((*arrived)["id"], *our_id);
    EXPECT_TRUE(co_await sig.wait([&] { return !message_log.messages.empty(); }));
    if (!message_log.messages.empty()) {
      EXPECT_EQ(message_log.messages[0].data, "from the host");
    }

    // Chromium's own channel reaches us on its channel, not ours.
    browser.send({{"type", "send"}, {"label", "MessageChannel"}, {"origin", "local"}, {"text", "from the browser"}});
    EXPECT_TRUE(co_await sig.wait([&] { return !theirs_log.messages.empty(); }));
    if (!theirs_log.messages.empty()) {
      EXPECT_EQ(theirs_log.messages[0].data, "from the browser");
    }
    EXPECT_EQ(message_log.messages.size(), 1u);
    co_await pc->close();
  }, 60s);
}

INSTANTIATE_TEST_SUITE_P(, rtc_browser_shared_label,
                         ::testing::Values(SharedLabelCase{"ChannelsOnly", false, false, false, false},
                                           SharedLabelCase{"WithVideo", true, false, false, false},
                                           SharedLabelCase{"WithVideoBrowserEarly", true, true, false, false},
                                           SharedLabelCase{"HostAnswers", false, false, true, false},
                                           SharedLabelCase{"Reoffered", true, false, false, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// Our close reaches Chromium at once: each channel closes there (its stream reset answered by
// Chromium's own), the SCTP association ends (the ABORT) and so does DTLS (close_notify), all
// within 2 s of the close, not on Chromium's own timeouts (which its channels outlast). Both
// ways round: channels we announced in our offer, and Chromium's channel in its offer to us.
struct FarCloseCase {
  const char* name;
  bool host_answers;
};
void PrintTo(const FarCloseCase& c, std::ostream* os) { *os << c.name; }

class rtc_browser_close : public BrowserTest, public ::testing::WithParamInterface<FarCloseCase> {};

TEST_P(rtc_browser_close, ChromiumSeesTheChannelsAndTransportsEnd) {
  RTC_REQUIRE_NETNS();
  const auto param = GetParam();
  ASSERT_TRUE(create());
  std::vector<std::shared_ptr<rtc::DataChannel>> channels;
  std::deque<ChannelLog> logs;
  auto keep = [&](std::shared_ptr<rtc::DataChannel> ch) {
    channels.push_back(ch);
    log_channel(ch, logs.emplace_back(), sig);
  };
  std::vector<std::string> labels;
  if (param.host_answers) {
    labels = {"ov-control-v1"};
    pc->on_data_channel(keep);
  } else {
    labels = {"MessageChannel", "ImageTransfer"};
    for (const auto& label : labels) {
      auto made = pc->create_data_channel(label);
      ASSERT_TRUE(made.ok()) << made.error().chain();
      keep(*made);
    }
  }
  ASSERT_TRUE(start_browser());
  run(io, [&]() -> asio::awaitable<void> {
    if (param.host_answers) {
      CO_ASSERT(co_await answer_offer_from(*pc, browser, labels[0]));
    } else {
      CO_ASSERT(co_await offer_to(*pc, browser));
    }
    const bool up = co_await sig.wait([&] {
      return pc->connection_state() == rtc::PeerConnectionState::connected && channels.size() == labels.size() &&
             std::all_of(logs.begin(), logs.end(), [](const ChannelLog& l) { return l.open; });
    });
    EXPECT_TRUE(up) << "state " << to_string(pc->connection_state());
    CO_ASSERT(up);
    for (const auto& label : labels)
      CO_ASSERT(co_await browser.next("channel-open", [&](const json& m) { return m["label"] == label; }));
    EXPECT_TRUE(co_await browser.next("sctp-state", [](const json& m) { return m["state"] == "connected"; }));

    const auto began = std::chrono::steady_clock::now();
    co_await pc->close();
    const auto closed_in = std::chrono::steady_clock::now() - began;
    for (std::size_t i = 0; i < logs.size(); ++i) {
      EXPECT_TRUE(logs[i].closed) << labels[i] << ": no closed event here";
      // Closed in webrtcbin too: the close waited for Chromium's answer (its stream reset) while
      // the pipeline still played. A plain stop of the pipeline leaves the channel "closing".
      EXPECT_EQ(logs[i].state_at_close, rtc::DataChannelState::closed) << labels[i] << ": closed without an answer";
    }

    const auto deadline = began + test_support::scaled(2s);
    auto left = [&] {
      return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        deadline - std::chrono::steady_clock::now()));
    };
    for (const auto& label : labels)
      EXPECT_TRUE(co_await browser.next("channel-closed", [&](const json& m) { return m["label"] == label; }, left()))
          << label << " still open in Chromium";
    EXPECT_TRUE(co_await browser.next("sctp-state", [](const json& m) { return m["state"] == "closed"; }, left()))
        << "Chromium's SCTP transport did not close (no ABORT)";
    EXPECT_TRUE(co_await browser.next("dtls-state", [](const json& m) { return m["state"] == "closed"; }, left()))
        << "Chromium's DTLS transport did not close (no close_notify)";
    for (const auto& m : browser.messages)
      if (m.value("type", "") == "channel-error" || m.value("type", "") == "state")
        std::fprintf(stderr, "[chromium after the close] %s\n", m.dump().c_str());
    std::fprintf(stderr, "[close] took %lld ms\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(closed_in).count()));
  }, 90s);
}

INSTANTIATE_TEST_SUITE_P(, rtc_browser_close,
                         ::testing::Values(FarCloseCase{"OurChannels", false}, FarCloseCase{"ChromiumsChannel", true}),
                         [](const auto& p) { return std::string(p.param.name); });

// A peer that has gone without a word answers nothing: the close waits no longer than its limit
// for the channels, sends its last packets into the void and stops.
TEST_F(rtc_browser, CloseIsBoundedWhenThePeerHasGone) {
  RTC_REQUIRE_NETNS();
  auto config = netns_config();
  config.close_limit = 300ms;
  ASSERT_TRUE(create(config));
  take_their_channel();
  ASSERT_TRUE(start_browser());
  run(io, [&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await answer_offer_from(*pc, browser, "ov-control-v1"));
    const bool up = co_await sig.wait([&] {
      return pc->connection_state() == rtc::PeerConnectionState::connected && channel && log.open;
    });
    EXPECT_TRUE(up) << "state " << to_string(pc->connection_state());
    CO_ASSERT(up);
    browser.vanish();
    CO_ASSERT(co_await browser.next("vanished"));

    // Our side has not yet seen the peer go (its ICE and SCTP give up only many seconds later),
    // so the close asks for the channel's answer as ever and waits for it the close limit.
    const bool seen_gone = pc->connection_state() != rtc::PeerConnectionState::connected;
    const auto began = std::chrono::steady_clock::now();
    co_await pc->close();
    const auto took = std::chrono::steady_clock::now() - began;
    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    EXPECT_TRUE(log.closed);
    EXPECT_EQ(pc->connection_state(), rtc::PeerConnectionState::closed);
    if (!seen_gone) {
      EXPECT_GE(log.closed_at - began, config.close_limit) << "the channel was given up after " << ms(log.closed_at - began) << " ms";
    }
    // The channel wait's 300 ms, the transports' last packets (handed to the ICE agent, not
    // answered: milliseconds, 500 ms at most) and the pipeline's stop; not a second more.
    EXPECT_LT(took, config.close_limit + 500ms + test_support::scaled(300ms)) << ms(took) << " ms";
  }, 90s);
}

// We are relay-only; Chromium is given the same TURN server and is relay-only too. It has to be:
// the namespace has no default route, so Chromium gathers no host candidates there and reaches
// us only by peer-reflexive discovery, and coturn drops its checks to our relayed address (no
// permission exists for an address we were never told of). With a relayed candidate from
// Chromium, libnice creates the permission and the checks run through the relay.
TEST_F(rtc_browser, RelayOnlyConnectsThroughTurn) {
  RTC_REQUIRE_NETNS();
  const std::string addr = netns_address();
  bool listening = false;
  auto turn = test_support::ChildService::start(
      {.argv = {"turnserver", "-n", "--listening-ip=" + addr, "--relay-ip=" + addr, "--listening-port=3478", "--lt-cred-mech",
        "--user=orvella:turn-secret", "--realm=orvella.test", "--no-tcp", "--no-tls", "--no-dtls", "--no-cli",
        "--no-tcp-relay", "--log-file=stdout", "--simple-log", "--pidfile=/dev/null", "--allow-loopback-peers",
        "--verbose"},
       .await_first_line = false});
  ASSERT_TRUE(turn.ok()) << turn.error().chain();
  asio::co_spawn(io, turn->read_lines([&](std::string line) {
    if (std::getenv("RTC_TEST_VERBOSE")) std::fprintf(stderr, "[turn] %s\n", line.c_str());
    // Printed once every relay thread has its listening socket.
    if (line.find("Total General servers") != std::string::npos) listening = true;
    sig.notify();
  }), asio::detached);

  rtc::Configuration cfg = netns_config();
  cfg.ice_transport_policy = rtc::IceTransportPolicy::relay;
  cfg.ice_servers.push_back({{"turn:" + addr + ":3478?transport=udp"}, "orvella", "turn-secret"});
  ASSERT_TRUE(create(cfg));
  take_their_channel();
  ASSERT_TRUE(start_browser());
  run(io, [&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await sig.wait([&] { return listening; })) ;
    const json chromium_turn = json::array(
        {{{"urls", "turn:" + addr + ":3478?transport=udp"}, {"username", "orvella"}, {"credential", "turn-secret"}}});
    CO_ASSERT(co_await answer_offer_from(*pc, browser, "relay-check", chromium_turn, "relay"));
    EXPECT_TRUE(co_await sig.wait([&] {
      return pc->connection_state() == rtc::PeerConnectionState::connected && channel && log.open;
    })) << "state " << to_string(pc->connection_state());
    CO_ASSERT(channel);
    EXPECT_FALSE(browser.local_candidates.empty());
    for (const auto& c : browser.local_candidates) EXPECT_NE(c.candidate.find(" typ relay"), std::string::npos) << c.candidate;
    EXPECT_TRUE(channel->send_text("through the relay").ok());
    EXPECT_TRUE(co_await sig.wait([&] { return !log.messages.empty(); }));
    if (!log.messages.empty()) {
      EXPECT_EQ(log.messages[0].data, "through the relay");
    }
    co_await pc->close();
  }, 60s);
}

// A message over 64 KiB comes up from webrtcbin as several messages with nothing marking the last,
// and one sent after it can come up between them, so our descriptions allow no more than
// rtc::kMaxMessageSize. Chromium, told so, refuses a longer message in its send() and delivers
// every other one whole and in order; each is followed at once by a small one.
std::string burst_message(std::size_t size, int round) {  // as the driver's burstMessage
  static const char* letters = "abcdefghijklmnopqrstuvwxyz";
  std::string s = std::to_string(size) + ":" + std::to_string(round) + ":";
  for (std::size_t i = 0; s.size() < size; ++i) s += letters[i % 26];
  return s;
}

struct MessageSizeCase {
  const char* name;
  bool binary;
};
void PrintTo(const MessageSizeCase& c, std::ostream* os) { *os << c.name; }

class rtc_browser_message_size : public BrowserTest, public ::testing::WithParamInterface<MessageSizeCase> {};

TEST_P(rtc_browser_message_size, EachArrivesWholeAndInOrderOrIsRefusedAtTheSender) {
  RTC_REQUIRE_NETNS();
  const auto param = GetParam();
  constexpr int kRounds = 50;
  std::vector<std::size_t> sizes;
  for (std::size_t s : {std::size_t(65535), std::size_t(65536), std::size_t(65537), std::size_t(200 * 1024),
                        rtc::kMaxMessageSize})
    if (std::find(sizes.begin(), sizes.end(), s) == sizes.end()) sizes.push_back(s);

  ASSERT_TRUE(create());
  take_their_channel();
  ASSERT_TRUE(start_browser());
  run(io, [&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await answer_offer_from(*pc, browser, "ov-control-v1"));
    CO_ASSERT(co_await sig.wait([&] { return channel && log.open; }));
    browser.send({{"type", "burst"}, {"label", "ov-control-v1"}, {"sizes", sizes}, {"rounds", kRounds},
                  {"binary", param.binary}});
    auto done = co_await browser.next("burst-done", {}, 60s);
    CO_ASSERT(done);
    EXPECT_EQ((*done)["maxMessageSize"], rtc::kMaxMessageSize);
    std::set<std::pair<std::size_t, int>> refused;
    for (const auto& r : (*done)["refused"]) {
      refused.emplace(r["size"].get<std::size_t>(), r["round"].get<int>());
      EXPECT_EQ(r["name"], "TypeError") << r.dump();
    }

    // What must arrive, in this order: every message Chromium took, each small one, the end.
    std::vector<std::pair<bool, std::string>> expected;
    for (std::size_t size : sizes) {
      for (int round = 0; round < kRounds; ++round) {
        const bool over = size > rtc::kMaxMessageSize;
        EXPECT_EQ(refused.count({size, round}), over ? 1u : 0u) << size << " bytes, round " << round;
        if (!over) expected.emplace_back(param.binary, burst_message(size, round));
        expected.emplace_back(false, "small:" + std::to_string(size) + ":" + std::to_string(round));
      }
    }
    expected.emplace_back(false, "end");
    EXPECT_TRUE(co_await sig.wait([&] {
      return std::any_of(log.messages.begin(), log.messages.end(), [](const auto& m) { return m.data == "end"; });
    }, 60s)) << log.messages.size() << " messages";
    EXPECT_EQ(log.messages.size(), expected.size());
    for (std::size_t i = 0; i < std::min(expected.size(), log.messages.size()); ++i) {
      const auto& got = log.messages[i];
      const bool same = got.binary == expected[i].first && got.data == expected[i].second;
      EXPECT_TRUE(same) << "message " << i << ": " << got.data.size() << " bytes from \"" << got.data.substr(0, 20)
                        << "\", expected " << expected[i].second.size() << " from \"" << expected[i].second.substr(0, 20)
                        << "\"";
      if (!same) break;
    }
    co_await pc->close();
  }, 180s);
}

INSTANTIATE_TEST_SUITE_P(, rtc_browser_message_size,
                         ::testing::Values(MessageSizeCase{"Text", false}, MessageSizeCase{"Binary", true}),
                         [](const auto& p) { return std::string(p.param.name); });

// What we send is held to the limit the peer advertises, not to the one we advertise (64 KiB):
// Chromium takes 262,144 bytes, so each message up to that reaches it whole, and only a longer one
// is refused, by our send itself; the channel stays open and the next message goes out. Both
// ways round, since webrtcbin reads the limits when the answer is applied on either side.
// Chromium's offer carries its limit; its answer would carry the smaller of ours and its own
// (64 KiB, written as no attribute at all), so as the answerer it is told to advertise its own.
struct SendLimitCase {
  const char* name;
  bool host_answers;
  bool binary;
};
void PrintTo(const SendLimitCase& c, std::ostream* os) { *os << c.name; }

class rtc_browser_send_limit : public BrowserTest, public ::testing::WithParamInterface<SendLimitCase> {};

// What Chromium can take in one message (the a=max-message-size of its offers).
constexpr std::size_t kChromiumMaxMessageSize = 262144;

std::uint32_t fnv1a(std::string_view bytes) {  // as the driver's fnv
  std::uint32_t h = 0x811c9dc5u;
  for (unsigned char b : bytes) h = (h ^ b) * 0x01000193u;
  return h;
}

std::optional<std::size_t> advertised_limit(const std::string& sdp) {
  const std::string attr = "a=max-message-size:";
  const auto at = sdp.find(attr);
  if (at == std::string::npos) return std::nullopt;
  return std::stoul(sdp.substr(at + attr.size()));
}

TEST_P(rtc_browser_send_limit, UpToThePeersLimitArrivesWholeAndLongerIsRefusedAtOurSend) {
  RTC_REQUIRE_NETNS();
  const auto param = GetParam();
  ASSERT_TRUE(create());
  std::string label = "ov-control-v1";
  if (param.host_answers) {
    take_their_channel();
  } else {
    ASSERT_TRUE(create_our_channels());
    label = "MessageChannel";
  }
  ASSERT_TRUE(start_browser());
  run(io, [&]() -> asio::awaitable<void> {
    if (param.host_answers) {
      CO_ASSERT(co_await answer_offer_from(*pc, browser, label));
    } else {
      CO_ASSERT(co_await offer_to(*pc, browser, json::array(), "all", kChromiumMaxMessageSize));
    }
    auto& ours = param.host_answers ? channel : message;
    auto& ours_log = param.host_answers ? log : message_log;
    CO_ASSERT(co_await sig.wait([&] { return ours && ours_log.open; }));
    CO_ASSERT(co_await browser.next("channel-open", [&](const json& m) { return m["label"] == label; }));
    // We still advertise 64 KiB; Chromium's own limit is what holds our sends.
    EXPECT_NE(pc->local_description()->sdp.find("a=max-message-size:65536\r\n"), std::string::npos);
    const auto limit = advertised_limit(pc->remote_description()->sdp);
    CO_ASSERT(limit);
    EXPECT_EQ(*limit, kChromiumMaxMessageSize);

    const std::vector<std::size_t> sizes = {rtc::kMaxMessageSize, rtc::kMaxMessageSize + 1, 131072, *limit, *limit + 1};
    std::vector<std::pair<std::size_t, std::uint32_t>> expected;  // length and hash, in order
    for (std::size_t size : sizes) {
      const std::string body = burst_message(size, 0);
      auto sent = param.binary ? ours->send_binary({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()})
                               : ours->send_text(body);
      if (size <= *limit) {
        EXPECT_TRUE(sent.ok()) << size << " bytes: " << sent.error().chain();
        expected.emplace_back(size, fnv1a(body));
      } else {
        EXPECT_FALSE(sent.ok()) << size << " bytes were taken";
        if (!sent.ok()) {
          EXPECT_NE(sent.error().chain().find("too large"), std::string::npos) << sent.error().chain();
        }
      }
      EXPECT_EQ(ours->state(), rtc::DataChannelState::open) << "after " << size << " bytes";
      const std::string after = "after:" + std::to_string(size);
      EXPECT_TRUE(ours->send_text(after).ok()) << after;
      expected.emplace_back(after.size(), fnv1a(after));
    }
    const std::string last = "after:" + std::to_string(sizes.back());
    CO_ASSERT(co_await browser.next("message", [&](const json& m) { return m.value("text", "") == last; }, 60s));
    std::vector<std::pair<std::size_t, std::uint32_t>> arrived;
    for (const auto& m : browser.messages)
      if (m.value("type", "") == "message" && m["label"] == label)
        arrived.emplace_back(m["length"].get<std::size_t>(), m["fnv"].get<std::uint32_t>());
    EXPECT_EQ(arrived, expected);
    co_await pc->close();
  }, 120s);
}

INSTANTIATE_TEST_SUITE_P(, rtc_browser_send_limit,
                         ::testing::Values(SendLimitCase{"WeOfferText", false, false},
                                           SendLimitCase{"WeOfferBinary", false, true},
                                           SendLimitCase{"WeAnswerText", true, false}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
