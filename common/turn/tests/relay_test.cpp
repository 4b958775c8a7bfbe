// The relay against a TURN server stand-in on loopback: URL rewriting, framing on the wire in both
// directions, the peer rule, the ends of a relay and the one warning.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <string>
#include <vector>

#include "common/async/timer.hpp"
#include "common/turn/turn.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/run.hpp"

// Its own namespace: the file shares its unit with the rest of the program.
namespace relay_cases {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Server {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

Bytes stun(std::uint16_t length, std::uint8_t tag) {
  Bytes b(20 + length, tag);
  b[0] = 0x01, b[1] = 0x01, b[2] = std::uint8_t(length >> 8), b[3] = std::uint8_t(length);
  b[4] = 0x21, b[5] = 0x12, b[6] = 0xA4, b[7] = 0x42;
  return b;
}

Bytes channel_data(std::uint16_t length, std::uint8_t tag) {
  Bytes b(4 + length, tag);
  b[0] = 0x40, b[1] = 0x00, b[2] = std::uint8_t(length >> 8), b[3] = std::uint8_t(length);
  return b;
}

Bytes padded(Bytes b) {
  b.resize((b.size() + 3) / 4 * 4, 0);
  return b;
}

// A relay under test: settings with a latch of its own, and what the callbacks saw.
struct Fixture {
  turn::WarningLatch latch;
  std::vector<std::string> warnings;
  std::vector<std::pair<turn::Target, std::uint16_t>> rewrites;
  turn::Settings settings() {
    turn::Settings s;
    s.latch = &latch;
    s.warn = [this](std::string_view w) { warnings.emplace_back(w); };
    s.rewrote = [this](const turn::Target& t, std::uint16_t port) { rewrites.emplace_back(t, port); };
    return s;
  }
};

std::uint16_t port_of(const std::string& url) {
  const std::string prefix = "turn:127.0.0.1:";
  EXPECT_EQ(url.substr(0, prefix.size()), prefix) << url;
  return std::uint16_t(std::stoi(url.substr(prefix.size())));
}

asio::awaitable<std::optional<tcp::socket>> accept(tcp::acceptor& acceptor) {
  auto accepting = acceptor.async_accept(kTuple);
  auto r = co_await common::async::with_timeout(5s, std::move(accepting));
  if (!r || std::get<0>(*r)) co_return std::nullopt;
  co_return std::move(std::get<1>(*r));
}

asio::awaitable<Bytes> read_exactly(tcp::socket& s, std::size_t n) {
  Bytes b(n);
  auto reading = asio::async_read(s, asio::buffer(b), kTuple);
  auto r = co_await common::async::with_timeout(5s, std::move(reading));
  if (!r || std::get<0>(*r)) co_return Bytes{};
  co_return b;
}

asio::awaitable<Bytes> receive(udp::socket& s) {
  Bytes b(70000);
  udp::endpoint from;
  auto receiving = s.async_receive_from(asio::buffer(b), from, kTuple);
  auto r = co_await common::async::with_timeout(5s, std::move(receiving));
  if (!r || std::get<0>(*r)) co_return Bytes{};
  b.resize(std::get<1>(*r));
  co_return b;
}

// True when the server side sees the relay close its connection within the limit.
asio::awaitable<bool> closed_by_relay(tcp::socket& s) {
  std::uint8_t byte;
  auto reading = s.async_read_some(asio::buffer(&byte, 1), kTuple);
  auto r = co_await common::async::with_timeout(5s, std::move(reading));
  co_return r && std::get<0>(*r) == asio::error::eof;
}

void send(udp::socket& s, std::uint16_t port, const Bytes& b) {
  s.send_to(asio::buffer(b), udp::endpoint(asio::ip::address_v4::loopback(), port));
}

TEST(turn_relay, RewritesTcpUrlsAndCarriesMessagesBothWays) {
  asio::io_context io;
  Fixture fx;
  test_support::run(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto server_port = acceptor.local_endpoint().port();
    const std::string tcp_url = "turn:localhost:" + std::to_string(server_port) + "?transport=tcp";
    std::vector<Server> servers = {
        {{"stun:192.0.2.1:3478", tcp_url, "turn:192.0.2.1?transport=udp", "turns:192.0.2.1?transport=tcp"}, "user", "secret"},
        {{"stun:192.0.2.2"}, "", ""}};
    auto rewriting = turn::rewrite_ice_servers(servers, fx.settings());
    auto rw = co_await std::move(rewriting);
    EXPECT_EQ(rw.relays.size(), 1u);
    EXPECT_TRUE(fx.warnings.empty());
    const auto& urls = rw.servers[0].urls;
    EXPECT_EQ(urls[0], "stun:192.0.2.1:3478");
    EXPECT_EQ(urls[2], "turn:192.0.2.1?transport=udp");
    EXPECT_EQ(urls[3], "turns:192.0.2.1?transport=tcp");
    EXPECT_EQ(rw.servers[0].username, "user");
    EXPECT_EQ(rw.servers[0].credential, "secret");
    EXPECT_EQ(rw.servers[1].urls, servers[1].urls);
    const auto port = port_of(urls[1]);
    EXPECT_EQ(urls[1], turn::local_url(port));
    EXPECT_EQ(fx.rewrites.size(), 1u);
    if (!fx.rewrites.empty()) {
      EXPECT_EQ(fx.rewrites[0].first, (turn::Target{"localhost", server_port}));
      EXPECT_EQ(fx.rewrites[0].second, port);
    }

    // The first datagram opens the connection ("localhost" reaches the IPv4 listener); what follows
    // a STUN message's length is not written, ChannelData is padded.
    udp::socket agent(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    Bytes first = stun(8, 0xA1);
    first.insert(first.end(), {1, 2, 3});
    send(agent, port, first);
    auto conn = co_await accept(acceptor);
    if (!conn) {
      ADD_FAILURE() << "the relay did not connect";
      co_return;
    }
    EXPECT_EQ(co_await read_exactly(*conn, 28), stun(8, 0xA1));
    send(agent, port, channel_data(5, 0xB2));
    EXPECT_EQ(co_await read_exactly(*conn, 12), padded(channel_data(5, 0xB2)));

    // Another local sender cannot use the relay: its datagram is dropped, the peer's passes.
    udp::socket other(ex, udp::endpoint(asio::ip::make_address_v4("127.0.0.2"), 0));
    send(other, port, stun(4, 0xEE));
    send(agent, port, stun(0, 0xC3));
    EXPECT_EQ(co_await read_exactly(*conn, 20), stun(0, 0xC3));

    // Two messages in one write and one split across two writes come out as three datagrams.
    Bytes burst = stun(0, 0xD4);
    const Bytes second = stun(12, 0xD5);
    const Bytes third = padded(channel_data(5, 0xD6));
    burst.insert(burst.end(), second.begin(), second.end());
    burst.insert(burst.end(), third.begin(), third.begin() + 7);
    asio::write(*conn, asio::buffer(burst));
    EXPECT_EQ(co_await receive(agent), stun(0, 0xD4));
    EXPECT_EQ(co_await receive(agent), stun(12, 0xD5));
    co_await common::async::sleep(20ms);
    asio::write(*conn, asio::buffer(third.data() + 7, third.size() - 7));
    EXPECT_EQ(co_await receive(agent), channel_data(5, 0xD6));

    // Dropping the owner ends the relay and closes its connection.
    rw.relays.clear();
    EXPECT_TRUE(co_await closed_by_relay(*conn));
  }, 20s);
}

// How a relay ends: each case feeds the relay's connection something after the first message.
TEST(turn_relay, EndsOnInvalidDataOverflowAndServerClose) {
  struct Case {
    const char* name;
    Bytes from_server;
    bool close_server;
    std::size_t pending_limit;
  };
  const Case cases[] = {
      {"neither STUN nor ChannelData", {0x80, 0, 0, 0}, false, turn::kPendingLimit},
      {"STUN without the cookie", Bytes(20, 0), false, turn::kPendingLimit},
      {"more pending than the limit", [] { Bytes b = channel_data(100, 1); b.resize(40); return b; }(), false, 32},
      {"the server closes", {}, true, turn::kPendingLimit},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    Fixture fx;
    test_support::run(io, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      auto settings = fx.settings();
      settings.pending_limit = c.pending_limit;
      std::vector<Server> servers = {{{"turn:127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "?transport=tcp"}, "u", "c"}};
      auto rewriting = turn::rewrite_ice_servers(servers, settings);
      auto rw = co_await std::move(rewriting);
      udp::socket agent(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
      send(agent, port_of(rw.servers[0].urls[0]), stun(0, 1));
      auto conn = co_await accept(acceptor);
      if (!conn) {
        ADD_FAILURE() << c.name << ": no connection";
        co_return;
      }
      EXPECT_EQ((co_await read_exactly(*conn, 20)).size(), 20u);
      if (c.close_server) {
        conn->close();
      } else {
        asio::write(*conn, asio::buffer(c.from_server));
        EXPECT_TRUE(co_await closed_by_relay(*conn)) << c.name;
      }
      EXPECT_TRUE(co_await test_support::co_eventually([&] { return rw.relays.finished() == 1; })) << c.name;
      EXPECT_TRUE(fx.warnings.empty()) << c.name;
    }, 20s);
  }
}

TEST(turn_relay, RefusedConnectionsWarnOnceAndEndTheirRelays) {
  asio::io_context io;
  Fixture fx;
  test_support::run(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::uint16_t refused = 0;
    {
      tcp::acceptor closed(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      refused = closed.local_endpoint().port();
    }
    const std::string url = "turn:127.0.0.1:" + std::to_string(refused) + "?transport=tcp";
    std::vector<Server> servers = {{{url, url}, "u", "c"}};
    auto rewriting = turn::rewrite_ice_servers(servers, fx.settings());
    auto rw = co_await std::move(rewriting);
    EXPECT_EQ(rw.relays.size(), 2u);
    if (rw.relays.size() != 2) co_return;
    EXPECT_NE(rw.servers[0].urls[0], rw.servers[0].urls[1]);
    EXPECT_TRUE(fx.warnings.empty()) << "no connection is tried before the first datagram";
    udp::socket agent(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    for (const auto& u : rw.servers[0].urls) send(agent, port_of(u), stun(0, 1));
    EXPECT_TRUE(co_await test_support::co_eventually([&] { return rw.relays.finished() == 2; }));
    EXPECT_EQ(fx.warnings, std::vector<std::string>{std::string(turn::kUnavailableWarning)});
  }, 20s);
}

}  // namespace
}  // namespace relay_cases
