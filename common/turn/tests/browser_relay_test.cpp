// The relay against Debian's coturn listening on TCP only, inside the test network namespace: a
// relay-only peer connection whose only ICE server is a TURN TCP URL reaches headless Chromium
// through the relay, as the desktop answers a data-channel offer and as the host offers its video
// session. Also the peer rule against a sender that is not on loopback.
#include "common/rtc/tests/browser.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>

#include "common/async/timer.hpp"
#include "common/turn/turn.hpp"

namespace {

using namespace rtc_test;
using asio::ip::tcp;
using asio::ip::udp;


constexpr std::uint16_t kTurnPort = 3478;
constexpr std::uint16_t kRefusedPort = 3479;  // nothing listens there

struct Coturn {
  std::optional<test_support::ChildService> child;
  bool listening = false;

  // TCP only: no UDP listener, no TLS; relayed addresses on the namespace address.
  bool start(asio::io_context& io, Signal& sig, const std::string& addr) {
    auto started = test_support::ChildService::start(
        {.argv = {"turnserver", "-n", "--listening-ip=" + addr, "--relay-ip=" + addr,
                  "--listening-port=" + std::to_string(kTurnPort), "--lt-cred-mech", "--user=orvella:turn-secret",
                  "--realm=orvella.test", "--no-udp", "--no-tls", "--no-dtls", "--no-cli", "--no-tcp-relay",
                  "--log-file=stdout", "--simple-log", "--pidfile=/dev/null", "--verbose"},
         .await_first_line = false});
    if (!started.ok()) {
      ADD_FAILURE() << started.error().chain();
      return false;
    }
    child.emplace(std::move(*started));
    asio::co_spawn(io, child->read_lines([this, &sig](std::string line) {
      if (std::getenv("RTC_TEST_VERBOSE")) std::fprintf(stderr, "[turn] %s\n", line.c_str());
      if (line.find("Total General servers") != std::string::npos) listening = true;  // every listener is up
      sig.notify();
    }), asio::detached);
    return true;
  }
};

json chromium_tcp_turn(const std::string& addr) {
  return json::array({{{"urls", "turn:" + addr + ":" + std::to_string(kTurnPort) + "?transport=tcp"},
                       {"username", "orvella"}, {"credential", "turn-secret"}}});
}

// What the programs hand over: the TURN TCP server (and, first, one that refuses connections).
std::vector<rtc::IceServer> program_servers(const std::string& addr) {
  return {{{"turn:" + addr + ":" + std::to_string(kRefusedPort) + "?transport=tcp"}, "orvella", "turn-secret"},
          {{"turn:" + addr + ":" + std::to_string(kTurnPort) + "?transport=tcp"}, "orvella", "turn-secret"}};
}

void expect_only_local_relays(const std::vector<rtc::IceServer>& servers) {
  for (const auto& s : servers)
    for (const auto& u : s.urls) EXPECT_EQ(u.rfind("turn:127.0.0.1:", 0), 0u) << u;
}

struct Warnings {
  turn::WarningLatch latch;
  std::vector<std::string> lines;
  turn::Settings settings(turn::PortSplit split) {
    turn::Settings s;
    s.port_split = split;
    s.latch = &latch;
    s.warn = [this](std::string_view w) { lines.emplace_back(w); };
    return s;
  }
};

// The relayed sessions: coturn on TCP, the programs' servers rewritten to local relays and our peer
// connection relay-only through them.
class turn_browser : public BrowserTest {
protected:
  // Starts coturn on the namespace address, rewrites the programs' servers (split at `split`) to
  // their two local relays and creates `pc` relay-only through them; false when the test failed.
  bool relay_through_coturn(turn::PortSplit split) {
    addr = netns_address();
    if (!coturn.start(io, sig, addr)) return false;
    rewritten = test_support::run(io, turn::rewrite_ice_servers(program_servers(addr), warnings.settings(split)));
    EXPECT_EQ(rewritten.relays.size(), 2u);
    if (rewritten.relays.size() != 2u) return false;
    expect_only_local_relays(rewritten.servers);
    rtc::Configuration cfg = netns_config();
    cfg.ice_transport_policy = rtc::IceTransportPolicy::relay;
    cfg.ice_servers = rewritten.servers;
    return create(cfg);
  }

  std::string addr;
  Coturn coturn;
  Warnings warnings;
  turn::Rewritten<rtc::IceServer> rewritten;
};

// The desktop's case: Chromium offers a data channel, we answer through the relay only.
TEST_F(turn_browser, DataChannelAnswerConnectsThroughTheTcpRelay) {
  RTC_REQUIRE_NETNS();
  ASSERT_TRUE(relay_through_coturn(turn::PortSplit::last_colon));
  EXPECT_EQ(rewritten.servers[1].username, "orvella");
  EXPECT_EQ(rewritten.servers[1].credential, "turn-secret");
  take_their_channel();
  ASSERT_TRUE(start_browser());
  run(io, [&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await sig.wait([&] { return coturn.listening; }));
    const json chromium_turn = chromium_tcp_turn(addr);
    CO_ASSERT(co_await answer_offer_from(*pc, browser, "ov-control-v1", chromium_turn, "relay"));
    EXPECT_TRUE(co_await sig.wait([&] {
      return pc->connection_state() == rtc::PeerConnectionState::connected && channel && log.open;
    }, 30s)) << "state " << to_string(pc->connection_state());
    CO_ASSERT(channel);
    EXPECT_FALSE(browser.local_candidates.empty());
    for (const auto& c : browser.local_candidates) EXPECT_NE(c.candidate.find(" typ relay"), std::string::npos) << c.candidate;
    const std::string big = pattern(40000);
    EXPECT_TRUE(channel->send_text("through the TCP relay").ok());
    EXPECT_TRUE(channel->send_binary({reinterpret_cast<const std::uint8_t*>(big.data()), big.size()}).ok());
    EXPECT_TRUE(co_await sig.wait([&] { return log.messages.size() >= 2; }));
    if (log.messages.size() >= 2) {
      EXPECT_EQ(log.messages[0].data, "through the TCP relay");
      EXPECT_EQ(log.messages[1].data, big);
    }
    // The refused relay wrote the one warning and ended; the session went on without it.
    EXPECT_EQ(warnings.lines, std::vector<std::string>{std::string(turn::kUnavailableWarning)});
    EXPECT_GE(rewritten.relays.finished(), 1u);
    co_await pc->close();
  }, 60s);
}

// The host's case: we offer the video session (VP9 track and both data channels) through the relay.
TEST_F(turn_browser, VideoSessionOfferConnectsThroughTheTcpRelay) {
  RTC_REQUIRE_NETNS();
  ASSERT_TRUE(relay_through_coturn(turn::PortSplit::first_colon));
  rtc::VideoSenderInit init;
  init.codecs = {{98, "VP9", 90000, "profile-id=0", kFeedback}};
  auto video = pc->add_video_sender(init);
  ASSERT_TRUE(video.ok()) << video.error().chain();
  auto sender = *video;
  ASSERT_TRUE(create_our_channels());

  Vp9Source source;
  bool closing = false;
  sender->on_rtcp([&](const std::vector<rtc::rtcp::Packet>& packets) {
    for (const auto& p : packets)
      if (std::holds_alternative<rtc::rtcp::Pli>(p) || std::holds_alternative<rtc::rtcp::Fir>(p)) source.request_keyframe();
  });
  ASSERT_TRUE(source.start(io.get_executor(), [&](std::vector<std::uint8_t> p) {
    if (closing || p.size() < 12 || !sender->negotiated_codec()) return;
    (void)sender->send_rtp(p);
  }));

  ASSERT_TRUE(start_browser());
  run(io, [&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await sig.wait([&] { return coturn.listening; }));
    CO_ASSERT(co_await offer_to(*pc, browser, chromium_tcp_turn(addr), "relay"));

    EXPECT_TRUE(co_await sig.wait([&] {
      return pc->connection_state() == rtc::PeerConnectionState::connected && message_log.open && image_log.open;
    }, 30s)) << "state " << to_string(pc->connection_state());
    for (const auto& c : browser.local_candidates) EXPECT_NE(c.candidate.find(" typ relay"), std::string::npos) << c.candidate;
    EXPECT_TRUE(message->send_text("input").ok());
    EXPECT_TRUE(co_await sig.wait([&] { return !message_log.messages.empty(); }));
    source.request_keyframe();
    browser.send({{"type", "wait-video"}, {"frames", 5}});
    auto decoded = co_await browser.next("video");
    CO_ASSERT(decoded);
    EXPECT_FALSE(decoded->contains("timeout")) << "Chromium decoded no frames through the relay";
    EXPECT_EQ(warnings.lines.size(), 1u);
    closing = true;
    co_await pc->close();
  }, 90s);
}

// A datagram to the relay from an address that is not on loopback neither becomes the peer nor
// opens the connection; the first loopback sender does.
TEST_F(turn_browser, SendersOffLoopbackCannotTakeTheRelay) {
  if (!netns_address()) ORVELLA_SKIP_UNLESS_REQUIRED("needs the test network namespace: run under tests/rig/with-netns");
  turn::WarningLatch latch;
  turn::Settings settings;
  settings.latch = &latch;
  test_support::run(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::vector<rtc::IceServer> servers = {
        {{"turn:127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "?transport=tcp"}, "u", "c"}};
    auto rewriting = turn::rewrite_ice_servers(servers, settings);
    auto rw = co_await std::move(rewriting);
    CO_ASSERT(rw.relays.size() == 1);
    const auto port = std::uint16_t(std::stoi(rw.servers[0].urls[0].substr(std::string("turn:127.0.0.1:").size())));
    const udp::endpoint relay(asio::ip::address_v4::loopback(), port);

    std::vector<std::uint8_t> outsider(20, 0xEE), insider(20, 0x11);
    for (auto* b : {&outsider, &insider}) {
      (*b)[0] = 0, (*b)[1] = 1, (*b)[2] = 0, (*b)[3] = 0, (*b)[4] = 0x21, (*b)[5] = 0x12, (*b)[6] = 0xA4, (*b)[7] = 0x42;
    }
    udp::socket off_loopback(ex, udp::endpoint(asio::ip::make_address_v4(netns_address()), 0));
    off_loopback.send_to(asio::buffer(outsider), relay);
    auto accepting = acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    auto early = co_await common::async::with_timeout(300ms, std::move(accepting));
    EXPECT_FALSE(early) << "a datagram from off loopback opened the connection";

    udp::socket on_loopback(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    on_loopback.send_to(asio::buffer(insider), relay);
    off_loopback.send_to(asio::buffer(outsider), relay);
    auto accepting2 = acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    auto accepted = co_await common::async::with_timeout(5s, std::move(accepting2));
    CO_ASSERT(accepted && !std::get<0>(*accepted));
    auto& conn = std::get<1>(*accepted);
    on_loopback.send_to(asio::buffer(insider), relay);
    std::vector<std::uint8_t> got(40);
    auto reading = asio::async_read(conn, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
    auto read = co_await common::async::with_timeout(5s, std::move(reading));
    CO_ASSERT(read && !std::get<0>(*read));
    std::vector<std::uint8_t> want = insider;
    want.insert(want.end(), insider.begin(), insider.end());
    EXPECT_EQ(got, want) << "only the loopback peer's datagrams reach the server";
  }, 20s);
}

}  // namespace
