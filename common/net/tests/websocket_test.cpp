#include "common/net/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/net/detail/io.hpp"
#include "test_pki.hpp"
#include "test_support.hpp"
#include "tests/support/eventually.hpp"

namespace {

using namespace nettest;
using common::Result;
using common::net::WebSocket;
using common::net::WsConnectOptions;
using common::net::WsMessage;
using Kind = WsMessage::Kind;

class NetWebSocket : public ::testing::Test {
protected:
  void SetUp() override { TestPki::get(); }
  static void SetUpTestSuite() { peer = new NodePeer(false); }
  static void TearDownTestSuite() {
    delete peer;
    peer = nullptr;
  }
  static std::string url(const std::string& path = "/") {
    return "ws://127.0.0.1:" + std::to_string(peer->port()) + path;
  }
  static NodePeer* peer;
  asio::io_context io;
};
NodePeer* NetWebSocket::peer = nullptr;

WsConnectOptions with_timeout(std::chrono::milliseconds timeout) {
  WsConnectOptions o;
  o.timeout = timeout;
  return o;
}

asio::awaitable<WebSocket> open(const std::string& url, WsConnectOptions options = with_timeout(10s)) {
  auto ws = co_await WebSocket::connect(url, std::move(options));
  if (!ws.ok()) throw std::runtime_error("connect failed: " + ws.error().chain());
  co_return std::move(ws).value();
}

// Reads the next item and checks its kind and payload.
asio::awaitable<void> expect_next(WebSocket& ws, Kind kind, const std::string& data) {
  auto m = co_await ws.read(10s);
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().chain());
  if (!m.ok()) co_return;
  EXPECT_EQ(static_cast<int>(m->kind), static_cast<int>(kind)) << m->data;
  EXPECT_EQ(m->data, data);
}

TEST_F(NetWebSocket, ExchangesMessagesWithTheCallersHeadersOnly) {
  run(io, [&]() -> asio::awaitable<void> {
    WsConnectOptions options = with_timeout(10s);
    options.headers.push_back({"authorization", "Bearer t0k"});
    auto ws = co_await open(url("/device"), std::move(options));
    EXPECT_TRUE(ws.is_open());

    EXPECT_TRUE((co_await ws.send_text("headers")).ok());
    auto headers = co_await ws.read(10s);
    EXPECT_TRUE(headers.ok());
    if (headers.ok()) {
      EXPECT_NE(headers->data.find(R"("authorization":"Bearer t0k")"), std::string::npos) << headers->data;
      EXPECT_EQ(headers->data.find("user-agent"), std::string::npos) << headers->data;
    }

    const std::string binary("\0\x01\xFF", 3);
    std::vector<std::pair<Kind, std::string>> messages;
    messages.emplace_back(Kind::text, "hello");
    messages.emplace_back(Kind::text, "");
    messages.emplace_back(Kind::binary, binary);
    messages.emplace_back(Kind::binary, "");
    messages.emplace_back(Kind::text, std::string(200000, 'x'));
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const Kind kind = messages[i].first;
      Result<void> sent;
      if (kind == Kind::text) {
        sent = co_await ws.send_text(messages[i].second, 5s);
      } else {
        sent = co_await ws.send_binary(messages[i].second, 5s);
      }
      EXPECT_TRUE(sent.ok());
      co_await expect_next(ws, kind, messages[i].second);
    }

    // A header value that could split the request is refused before connecting.
    WsConnectOptions bad;
    bad.headers.push_back({"authorization", "Bearer a\nb"});
    auto refused = co_await WebSocket::connect(url(), std::move(bad));
    EXPECT_FALSE(refused.ok());
  });
}

TEST_F(NetWebSocket, PingsArePassedUpAndAnswered) {
  run(io, [&]() -> asio::awaitable<void> {
    auto ws = co_await open(url());
    // Our ping: the peer answers with a pong, then reports it saw the ping.
    EXPECT_TRUE((co_await ws.ping("abc", 5s)).ok());
    co_await expect_next(ws, Kind::pong, "abc");
    co_await expect_next(ws, Kind::text, "ping:abc");

    // The peer's ping: reported to the reader and answered by the client.
    const auto before = ws.last_received();
    EXPECT_TRUE((co_await ws.send_text("ping-me:xyz")).ok());
    co_await expect_next(ws, Kind::ping, "xyz");
    EXPECT_GT(ws.last_received(), before);
    co_await expect_next(ws, Kind::text, "pong:xyz");

    // An explicit pong is sent as well when the caller wants one.
    EXPECT_TRUE((co_await ws.pong("manual", 5s)).ok());
    co_await expect_next(ws, Kind::text, "pong:manual");
    EXPECT_FALSE((co_await ws.ping(std::string(126, 'p'))).ok());
  });
}

TEST_F(NetWebSocket, SilenceShowsInLastReceivedAndReadDeadlines) {
  run(io, [&]() -> asio::awaitable<void> {
    auto ws = co_await open(url());
    const auto opened = ws.last_received();
    auto quiet = co_await ws.read(std::chrono::milliseconds(200));
    EXPECT_FALSE(quiet.ok());
    if (!quiet.ok()) {
      EXPECT_EQ(quiet.error().message(), common::net::kWsReadTimedOut);
      EXPECT_EQ(quiet.error().kind(), common::ErrorKind::timed_out);
    }
    EXPECT_EQ(ws.last_received(), opened);
    EXPECT_TRUE(ws.is_open());

    // A control frame alone counts as traffic, and the timed-out read left
    // the connection usable.
    EXPECT_TRUE((co_await ws.send_text("ping-me:")).ok());
    co_await expect_next(ws, Kind::ping, "");
    EXPECT_GT(ws.last_received(), opened);
    co_await expect_next(ws, Kind::text, "pong:");
    EXPECT_TRUE((co_await ws.send_text("still here")).ok());
    co_await expect_next(ws, Kind::text, "still here");
  });
}

TEST_F(NetWebSocket, ClosesCarryCodeAndReason) {
  run(io, [&]() -> asio::awaitable<void> {
    {
      auto ws = co_await open(url());
      EXPECT_TRUE((co_await ws.send_text("close-me:4001:bye: now")).ok());
      auto m = co_await ws.read(10s);
      EXPECT_TRUE(m.ok());
      if (m.ok()) {
        EXPECT_EQ(m->kind, Kind::close);
        EXPECT_EQ(m->close_code, 4001);
        EXPECT_EQ(m->data, "bye: now");
      }
      auto after = co_await ws.read(10s);
      EXPECT_FALSE(after.ok());
      if (!after.ok()) {
        EXPECT_EQ(after.error().message(), common::net::kWsClosed);
        EXPECT_EQ(after.error().kind(), common::ErrorKind::unreachable);
      }
      EXPECT_FALSE(ws.is_open());
      EXPECT_FALSE((co_await ws.send_text("late")).ok());
    }
    {
      auto ws = co_await open(url());
      EXPECT_TRUE((co_await ws.close(1000, "done", 5s)).ok());
      EXPECT_FALSE(ws.is_open());
    }
    {
      // A close frame without a status code.
      auto ws = co_await open(url());
      EXPECT_TRUE((co_await ws.close(std::nullopt, "", 5s)).ok());
    }
    {
      auto ws = co_await open(url());
      EXPECT_TRUE((co_await ws.send_text("drop")).ok());
      auto m = co_await ws.read(10s);
      EXPECT_FALSE(m.ok());
      if (!m.ok()) {
        EXPECT_EQ(m.error().message(), common::net::kWsStreamEnded);
        EXPECT_EQ(m.error().kind(), common::ErrorKind::ended);
      }
    }
  });
}

TEST_F(NetWebSocket, MessageSizeLimitIsExact) {
  run(io, [&]() -> asio::awaitable<void> {
    WsConnectOptions options = with_timeout(10s);
    options.max_message = 1000;
    auto ws = co_await open(url(), options);
    EXPECT_TRUE((co_await ws.send_text("big:1000")).ok());
    co_await expect_next(ws, Kind::binary, std::string(1000, 'a'));
    EXPECT_TRUE((co_await ws.send_text("big:1001")).ok());
    auto m = co_await ws.read(10s);
    EXPECT_FALSE(m.ok());
    if (!m.ok()) {
      EXPECT_EQ(m.error().chain(), "WebSocket read failed: message too large");
      EXPECT_EQ(m.error().kind(), common::ErrorKind::too_large);
    }
  });
}

TEST_F(NetWebSocket, WriteDeadlineBreaksAStalledConnection) {
  run(io, [&]() -> asio::awaitable<void> {
    auto ws = co_await open(url());
    EXPECT_TRUE((co_await ws.send_text("stall")).ok());
    const std::string chunk(4 * 1024 * 1024, 'w');
    Result<void> sent;
    for (int i = 0; i < 200 && sent.ok(); ++i) sent = co_await ws.send_binary(chunk, std::chrono::milliseconds(300));
    EXPECT_FALSE(sent.ok());
    if (!sent.ok()) {
      EXPECT_EQ(sent.error().message(), common::net::kWsWriteTimedOut);
      EXPECT_EQ(sent.error().kind(), common::ErrorKind::timed_out);
    }
    EXPECT_FALSE(ws.is_open());
  });
}

TEST_F(NetWebSocket, SecureConnectionsAreVerified) {
  NodePeer tls_peer(true);
  TestServer wrong(io, [](ServerConn& conn) -> asio::awaitable<void> { co_await conn.wait_closed(); },
                   TestPki::get().server_context(ServerCert::wrong_host));
  run(io, [&]() -> asio::awaitable<void> {
    for (const char* host : {"localhost", "127.0.0.1"}) {
      auto ws = co_await open("wss://" + std::string(host) + ":" + std::to_string(tls_peer.port()) + "/");
      EXPECT_TRUE((co_await ws.send_text("secure")).ok());
      co_await expect_next(ws, Kind::text, "secure");
      EXPECT_TRUE((co_await ws.close(1000, "", 5s)).ok());
    }
    auto refused = co_await WebSocket::connect("wss://localhost:" + std::to_string(wrong.port()) + "/", with_timeout(10s));
    EXPECT_FALSE(refused.ok());
    if (!refused.ok()) {
      EXPECT_EQ(refused.error().chain(), "TLS handshake with localhost failed: certificate verify failed: hostname mismatch");
    }
  });
}

TEST_F(NetWebSocket, HandshakeRefusalsAndConnectDeadline) {
  TestServer redirect(io, [](ServerConn& conn) -> asio::awaitable<void> {
    if (co_await conn.read_request()) co_await conn.write(reply(302, "", "Location: ws://127.0.0.1:1/\r\n"));
  });
  TestServer silent(io, [](ServerConn& conn) -> asio::awaitable<void> { co_await conn.wait_closed(); });
  run(io, [&]() -> asio::awaitable<void> {
    auto moved = co_await WebSocket::connect("ws://127.0.0.1:" + std::to_string(redirect.port()) + "/", with_timeout(10s));
    EXPECT_FALSE(moved.ok());
    if (!moved.ok()) {
      EXPECT_EQ(moved.error().message(), "WebSocket upgrade refused (HTTP 302)");
    }
    const auto deadline = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    auto hung = co_await WebSocket::connect("ws://127.0.0.1:" + std::to_string(silent.port()) + "/",
                                            with_timeout(deadline));
    EXPECT_FALSE(hung.ok());
    if (!hung.ok()) {
      EXPECT_EQ(hung.error().message(), common::net::kWsConnectTimedOut);
      EXPECT_EQ(hung.error().kind(), common::ErrorKind::timed_out);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, deadline + test_support::scaled(4700ms));
    auto scheme = co_await WebSocket::connect("https://127.0.0.1/");
    EXPECT_FALSE(scheme.ok());
  });
}

// Reads once through a handle owned elsewhere and records the outcome.
asio::awaitable<void> read_into(WebSocket* ws, std::shared_ptr<std::optional<Result<WsMessage>>> out) {
  *out = co_await ws->read();
}

TEST_F(NetWebSocket, WaitsEndOnCancellationAndOnDrop) {
  run(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ws = co_await open(url());

    // A read without a deadline ends when its task is cancelled...
    asio::cancellation_signal cancel;
    auto cancelled = std::make_shared<std::optional<Result<WsMessage>>>();
    asio::co_spawn(ex, read_into(&ws, cancelled),
                   asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
    asio::steady_timer tick(ex, std::chrono::milliseconds(0));
    co_await tick.async_wait(asio::use_awaitable);
    // ... a second read meanwhile is refused at once ...
    auto second = co_await ws.read(std::chrono::milliseconds(10));
    EXPECT_FALSE(second.ok());
    if (!second.ok()) {
      EXPECT_EQ(second.error().message(), "a WebSocket read is already in progress");
    }
    cancel.emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(co_await test_support::co_eventually([&] { return cancelled->has_value(); }));
    EXPECT_TRUE(cancelled->has_value() && !(*cancelled)->ok());
    if (cancelled->has_value() && !(*cancelled)->ok()) {
      EXPECT_EQ((*cancelled)->error().kind(), common::ErrorKind::aborted);
    }
    // ... and leaves the connection usable.
    EXPECT_TRUE((co_await ws.send_text("after cancel")).ok());
    co_await expect_next(ws, Kind::text, "after cancel");

    // A copy shares the connection and keeps it open when the original goes.
    auto copy = std::make_unique<WebSocket>(ws);
    ws = co_await open(url());
    EXPECT_TRUE((co_await copy->send_text("copy")).ok());
    co_await expect_next(*copy, Kind::text, "copy");

    // Dropping the last handle ends a read that is waiting on it.
    auto dropped = std::make_shared<std::optional<Result<WsMessage>>>();
    asio::co_spawn(ex, read_into(copy.get(), dropped), asio::detached);
    co_await tick.async_wait(asio::use_awaitable);
    EXPECT_FALSE(dropped->has_value());
    copy.reset();
    EXPECT_TRUE(co_await test_support::co_eventually([&] { return dropped->has_value(); }));
    EXPECT_TRUE(dropped->has_value() && !(*dropped)->ok());
    if (dropped->has_value() && !(*dropped)->ok()) {
      EXPECT_EQ((*dropped)->error().message(), common::net::kWsClosed);
    }
  });
}

// Connects, sends a message, reads its echo and closes; the first failure, if any.
asio::awaitable<Result<void>> echo_and_close(const std::string& url) {
  auto ws = co_await WebSocket::connect(url, with_timeout(10s));
  if (!ws.ok()) co_return std::move(ws).error();
  if (auto sent = co_await ws->send_text("sweep", 10s); !sent.ok()) co_return sent;
  auto m = co_await ws->read(10s);
  if (!m.ok()) co_return std::move(m).error();
  if (m->kind != Kind::text || m->data != "sweep") co_return common::Error("unexpected message: " + m->data);
  co_return co_await ws->close(1000, "", 10s);
}

// Fails the first, second, third ... step of a connection's life (connect, TLS
// handshake, each socket read and write) until one runs untouched: every
// failure is reported at once and leaves no task or socket behind.
TEST_F(NetWebSocket, EveryFailedStepIsReportedAndLeavesNothingBehind) {
  namespace detail = common::net::detail;
  NodePeer tls_peer(true);
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    const std::string target =
        tls ? "wss://localhost:" + std::to_string(tls_peer.port()) + "/" : url("/");
    bool fired = false;
    auto life = [&](std::size_t fault_at) {
      asio::io_context local;
      std::optional<Result<void>> got;
      run(local, [&]() -> asio::awaitable<void> {
        detail::arm_fault(fault_at);
        auto result = co_await echo_and_close(target);
        got.emplace(std::move(result));
        fired = detail::fault_fired();
      });
      EXPECT_TRUE(settles(local)) << "work left behind";
      return std::move(*got);
    };
    auto first = life(0);
    ASSERT_TRUE(first.ok()) << first.error().chain();
    const int fds = open_fds();
    std::size_t fault_at = 1;
    for (; fault_at < 100; ++fault_at) {
      SCOPED_TRACE("failing step " + std::to_string(fault_at));
      auto got = life(fault_at);
      detail::arm_fault(0);
      EXPECT_EQ(open_fds(), fds);
      if (!fired) {
        EXPECT_TRUE(got.ok()) << got.error().chain();
        break;
      }
      EXPECT_FALSE(got.ok()) << "a failed connection was reported as a success";
      if (!got.ok()) {
        EXPECT_NE(got.error().kind(), common::ErrorKind::timed_out) << got.error().chain();
        // The failure is named as what it was, not as a refusal or a cancellation.
        EXPECT_NE(got.error().chain().find("injected fault"), std::string::npos) << got.error().chain();
      }
    }
    EXPECT_GT(fault_at, tls ? 7u : 4u);
    EXPECT_LT(fault_at, 100u);
  }
}

}  // namespace
