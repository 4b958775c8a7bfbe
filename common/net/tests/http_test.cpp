#include "common/net/http.hpp"

#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "common/net/detail/io.hpp"
#include "test_pki.hpp"
#include "test_support.hpp"
#include "tests/support/eventually.hpp"

namespace {

using namespace nettest;
using common::net::HttpClient;
using common::net::HttpClientOptions;
using common::net::HttpRequest;
using common::net::HttpRequestLimits;

class NetHttp : public ::testing::Test {
protected:
  void SetUp() override { TestPki::get(); }
  asio::io_context io;
};

HttpRequest get(std::string url, std::vector<common::net::HttpHeader> headers = {}) {
  return HttpRequest{"GET", std::move(url), std::move(headers), ""};
}

HttpClientOptions agent(std::string name) {
  HttpClientOptions o;
  o.user_agent = std::move(name);
  return o;
}

HttpClientOptions limit(std::chrono::milliseconds timeout) {
  HttpClientOptions o;
  o.timeout = timeout;
  return o;
}

HttpClient make_client(HttpClientOptions options = {}) {
  auto client = HttpClient::create(std::move(options));
  EXPECT_TRUE(client.ok()) << client.error().chain();
  return std::move(client).value();
}

// Answers every request with its method, target, headers and body as text.
asio::awaitable<void> echo(ServerConn& conn) {
  while (auto req = co_await conn.read_request()) {
    std::string text = std::string(req->method_string()) + " " + std::string(req->target()) + "\n";
    for (const auto& f : *req) text += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
    text += "\n" + req->body();
    if (!co_await conn.write(reply(200, text, "Content-Type: text/plain\r\n"))) co_return;
  }
}

TEST_F(NetHttp, SendsOnlyWhatTheCallerAsksForAndIgnoresProxies) {
  // A proxy would be used through these; the discard port refuses connections.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  TestServer server(io, echo);
  run(io, [&]() -> asio::awaitable<void> {
    auto plain = make_client();
    auto first = get(server.url("/a/b?x=1&y=%20"), {{"X-Extra", "v"}});
    auto got = co_await plain.fetch(std::move(first));
    EXPECT_TRUE(got.ok()) << got.error().chain();
    if (!got.ok()) co_return;
    EXPECT_EQ(got->status, 200u);
    EXPECT_EQ(got->header("content-type"), "text/plain");
    EXPECT_EQ(got->body.rfind("GET /a/b?x=1&y=%20\n", 0), 0u) << got->body;
    EXPECT_EQ(got->body.find("User-Agent"), std::string::npos) << got->body;
    EXPECT_NE(got->body.find("Host: 127.0.0.1:" + std::to_string(server.port())), std::string::npos);
    EXPECT_NE(got->body.find("X-Extra: v"), std::string::npos);

    auto named = make_client(agent("OrvellaTest/1"));
    auto json = HttpRequest::json("POST", server.url("/api"), R"({"id":"x"})");
    auto posted = co_await named.fetch(std::move(json));
    EXPECT_TRUE(posted.ok()) << posted.error().chain();
    if (!posted.ok()) co_return;
    EXPECT_NE(posted->body.find("User-Agent: OrvellaTest/1\n"), std::string::npos);
    EXPECT_NE(posted->body.find("Content-Type: application/json\n"), std::string::npos);
    EXPECT_NE(posted->body.find("Content-Length: 10\n"), std::string::npos);
    EXPECT_EQ(posted->body.substr(posted->body.size() - 10), R"({"id":"x"})");

    // A POST without a body still declares its empty length.
    auto create = get(server.url("/create"));
    create.method = "POST";
    auto empty = co_await plain.fetch(std::move(create));
    EXPECT_TRUE(empty.ok() && empty->body.find("Content-Length: 0\n") != std::string::npos);

    // Header values that could split the request are refused before sending.
    auto split = get(server.url("/"), {{"Authorization", "Bearer a\r\nX: y"}});
    auto bad = co_await plain.fetch(std::move(split));
    EXPECT_FALSE(bad.ok());
    if (!bad.ok()) {
      EXPECT_EQ(bad.error().message(), "invalid value for HTTP header Authorization");
    }
  });
  ::unsetenv("http_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("ALL_PROXY");
}

TEST_F(NetHttp, RedirectsAreReturnedNotFollowed) {
  TestServer target(io, echo);
  TestServer server(io, [&](ServerConn& conn) -> asio::awaitable<void> {
    if (co_await conn.read_request())
      co_await conn.write(reply(302, "", "Location: " + target.url("/elsewhere") + "\r\n"));
  });
  run(io, [&]() -> asio::awaitable<void> {
    auto client = make_client();
    auto post = HttpRequest::json("POST", server.url("/api"), "{}");
    auto got = co_await client.fetch(std::move(post));
    EXPECT_TRUE(got.ok()) << got.error().chain();
    if (!got.ok()) co_return;
    EXPECT_EQ(got->status, 302u);
    EXPECT_EQ(got->header("location"), target.url("/elsewhere"));
    EXPECT_TRUE(common::net::check_status(*got).ok());
  });
  EXPECT_EQ(target.connections(), 0);
}

TEST_F(NetHttp, StatusErrorsNameTheStatus) {
  common::net::HttpResponseHead head;
  head.reason = "Unauthorized";
  for (unsigned status : {100u, 200u, 302u, 399u}) {
    head.status = status;
    EXPECT_TRUE(common::net::check_status(head).ok()) << status;
  }
  head.status = 401;
  EXPECT_EQ(common::net::check_status(head).error().message(), "HTTP status client error (401 Unauthorized)");
  head.status = 503;
  head.reason = "";
  EXPECT_EQ(common::net::check_status(head).error().message(), "HTTP status server error (503)");
}

TEST_F(NetHttp, BodyLimitPassesTheLimitAndRefusesOneByteMore) {
  constexpr std::size_t kLimit = 1000;
  struct Case {
    const char* name;
    std::size_t size;
    enum { length, chunked, until_close, length_head_only } framing;
    bool passes;
  };
  const Case cases[] = {
      {"declared length at the limit", kLimit, Case::length, true},
      {"chunked at the limit", kLimit, Case::chunked, true},
      {"chunked one over", kLimit + 1, Case::chunked, false},
      {"until close at the limit", kLimit, Case::until_close, true},
      {"until close one over", kLimit + 1, Case::until_close, false},
      // The server sends only the head: the refusal must not wait for the body.
      {"declared length one over", kLimit + 1, Case::length_head_only, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(io, [&](ServerConn& conn) -> asio::awaitable<void> {
      if (!co_await conn.read_request()) co_return;
      const std::string body(c.size, 'b');
      switch (c.framing) {
        case Case::length:
          co_await conn.write(reply(200, body));
          break;
        case Case::length_head_only:
          co_await conn.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.size) + "\r\n\r\n");
          co_await conn.wait_closed();
          break;
        case Case::chunked: {
          std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
          for (std::size_t off = 0; off < body.size(); off += 300) {
            const auto n = std::min<std::size_t>(300, body.size() - off);
            char len[16];
            std::snprintf(len, sizeof len, "%zx\r\n", n);
            raw += len + body.substr(off, n) + "\r\n";
          }
          co_await conn.write(raw + "0\r\n\r\n");
          break;
        }
        case Case::until_close:
          co_await conn.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
          break;
      }
    });
    run(io, [&]() -> asio::awaitable<void> {
      auto client = make_client();
      HttpRequestLimits limits;
      limits.timeout = std::chrono::seconds(10);
      limits.body_limit = kLimit;
      auto got = co_await client.fetch(get(server.url("/")), limits);
      if (c.passes) {
        EXPECT_TRUE(got.ok()) << got.error().chain();
        if (got.ok()) {
          EXPECT_EQ(got->body.size(), c.size);
        }
      } else {
        EXPECT_FALSE(got.ok());
        if (!got.ok()) {
          EXPECT_EQ(got.error().message(), common::net::kHttpBodyTooLarge);
          EXPECT_EQ(got.error().kind(), common::ErrorKind::too_large);
        }
      }
    });
  }
}

TEST_F(NetHttp, DeadlineCoversConnectingHeadAndBodyAndLostPeersAreUnreachable) {
  // Never answers.
  TestServer silent(io, [](ServerConn& conn) -> asio::awaitable<void> { co_await conn.wait_closed(); });
  // Sends the head and half the body, then nothing.
  TestServer stalling(io, [](ServerConn& conn) -> asio::awaitable<void> {
    if (!co_await conn.read_request()) co_return;
    co_await conn.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf.");
    co_await conn.wait_closed();
  });
  // Reads the request and closes the connection.
  TestServer closing(io, [](ServerConn& conn) -> asio::awaitable<void> { co_await conn.read_request(); });
  run(io, [&]() -> asio::awaitable<void> {
    const auto deadline = std::chrono::milliseconds(300);
    auto client = make_client(limit(deadline));
    const auto start = std::chrono::steady_clock::now();
    auto got = co_await client.fetch(get(silent.url("/")));
    EXPECT_FALSE(got.ok());
    if (!got.ok()) {
      EXPECT_EQ(got.error().message(), common::net::kHttpTimedOut);
      EXPECT_EQ(got.error().kind(), common::ErrorKind::timed_out);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, deadline + test_support::scaled(4700ms));

    // The head arrives in time; the same deadline then ends the body.
    auto exchange = co_await client.send(get(stalling.url("/")));
    EXPECT_TRUE(exchange.ok()) << exchange.error().chain();
    if (!exchange.ok()) co_return;
    EXPECT_EQ(exchange->status(), 200u);
    auto body = co_await exchange->read_body(100);
    EXPECT_FALSE(body.ok());
    if (!body.ok()) {
      EXPECT_EQ(body.error().message(), common::net::kHttpTimedOut);
      EXPECT_EQ(body.error().kind(), common::ErrorKind::timed_out);
    }

    // Nothing listens on a closed port.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto closed_port = probe.local_endpoint().port();
    probe.close();
    auto refused = co_await client.fetch(get("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
    EXPECT_FALSE(refused.ok());
    if (!refused.ok()) {
      EXPECT_EQ(refused.error().message(), "cannot connect to 127.0.0.1:" + std::to_string(closed_port));
      EXPECT_EQ(refused.error().kind(), common::ErrorKind::unreachable);
    }

    // A server that closes instead of answering could not be reached either.
    auto dropped = co_await client.fetch(get(closing.url("/")));
    EXPECT_FALSE(dropped.ok());
    if (!dropped.ok()) {
      EXPECT_EQ(dropped.error().kind(), common::ErrorKind::unreachable) << dropped.error().chain();
    }
  });
}

TEST_F(NetHttp, TlsPeersAreVerified) {
  struct Case {
    ServerCert cert;
    const char* host;
    const char* cause;  // nullptr: accepted
  };
  const Case cases[] = {
      {ServerCert::good, "localhost", nullptr},
      {ServerCert::good, "127.0.0.1", nullptr},
      {ServerCert::wrong_host, "localhost", "hostname mismatch"},
      {ServerCert::wrong_host, "127.0.0.1", "IP address mismatch"},
      {ServerCert::expired, "localhost", "certificate has expired"},
      {ServerCert::untrusted, "localhost", "unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + std::to_string(static_cast<int>(c.cert)));
    TestServer server(io, echo, TestPki::get().server_context(c.cert));
    run(io, [&]() -> asio::awaitable<void> {
      auto client = make_client(limit(std::chrono::seconds(10)));
      auto got = co_await client.fetch(get(server.url("/tls", c.host)));
      if (c.cause == nullptr) {
        EXPECT_TRUE(got.ok()) << got.error().chain();
        if (got.ok()) {
          EXPECT_EQ(got->body.rfind("GET /tls\n", 0), 0u);
        }
      } else {
        EXPECT_FALSE(got.ok());
        if (!got.ok()) {
          EXPECT_EQ(got.error().message(), std::string("TLS handshake with ") + c.host + " failed");
          EXPECT_EQ(got.error().chain().find(c.cause) != std::string::npos, true) << got.error().chain();
        }
      }
    });
  }
}

TEST_F(NetHttp, UnusableTrustSettingsAreReported) {
  const std::string saved = std::getenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_FILE", (TestPki::get().dir + "/missing.pem").c_str(), 1);
  auto client = HttpClient::create();
  ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message(), "cannot load the certificates named by SSL_CERT_FILE");

  // A folder of hashed certificates is accepted in addition.
  ::setenv("SSL_CERT_DIR", TestPki::get().dir.c_str(), 1);
  EXPECT_TRUE(HttpClient::create().ok());
  ::setenv("SSL_CERT_DIR", (TestPki::get().dir + "/missing").c_str(), 1);
  auto bad_dir = HttpClient::create();
  ::unsetenv("SSL_CERT_DIR");
  ASSERT_FALSE(bad_dir.ok());
  EXPECT_EQ(bad_dir.error().message(), "cannot use the certificate folder named by SSL_CERT_DIR");
}

TEST_F(NetHttp, CancellationEndsAWaitingRequest) {
  asio::cancellation_signal cancel;
  TestServer server(io, [&](ServerConn& conn) -> asio::awaitable<void> {
    if (!co_await conn.read_request()) co_return;
    // The request is in; the client now waits for a head that never comes.
    cancel.emit(asio::cancellation_type::terminal);
    co_await conn.wait_closed();
  });
  run(io, [&]() -> asio::awaitable<void> {
    auto client = make_client();
    auto request = [&]() -> asio::awaitable<bool> {
      auto got = co_await client.fetch(get(server.url("/")));
      co_return got.ok();
    };
    auto [error, succeeded] = co_await asio::co_spawn(
        co_await asio::this_coro::executor, request(),
        asio::bind_cancellation_slot(cancel.slot(), asio::as_tuple(asio::use_awaitable)));
    // Either the request reports the failure or the cancellation surfaces as an
    // exception from the aborted wait; it must not succeed or hang.
    EXPECT_FALSE(succeeded);
    (void)error;
  });
}

// Fails the first, second, third ... step of an exchange (connect, TLS
// handshake, each socket read and write) until one completes untouched: every
// failed exchange reports the failure at once and leaves nothing behind.
TEST_F(NetHttp, EveryFailedStepIsReportedAndLeavesNothingBehind) {
  namespace detail = common::net::detail;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    bool fired = false;
    auto exchange = [&](std::size_t fault_at) {
      asio::io_context local;
      std::optional<common::Result<common::net::HttpResponse>> got;
      {
        TestServer server(local, echo, tls ? TestPki::get().server_context(ServerCert::good) : nullptr);
        run(local, [&]() -> asio::awaitable<void> {
          auto client = make_client(limit(std::chrono::seconds(10)));
          detail::arm_fault(fault_at);
          auto result = co_await client.fetch(HttpRequest::json("POST", server.url("/sweep"), R"({"n":1})"));
          got.emplace(std::move(result));
          fired = detail::fault_fired();
        });
      }
      EXPECT_TRUE(settles(local)) << "work left behind";
      return std::move(*got);
    };
    // The first exchange opens what stays open for the process (the TLS library's own files).
    auto first = exchange(0);
    ASSERT_TRUE(first.ok()) << first.error().chain();
    const int fds = open_fds();
    std::size_t fault_at = 1;
    for (; fault_at < 100; ++fault_at) {
      SCOPED_TRACE("failing step " + std::to_string(fault_at));
      auto got = exchange(fault_at);
      detail::arm_fault(0);
      EXPECT_EQ(open_fds(), fds);
      if (!fired) {
        EXPECT_TRUE(got.ok()) << got.error().chain();
        if (got.ok()) {
          EXPECT_EQ(got->status, 200u);
          EXPECT_NE(got->body.find(R"({"n":1})"), std::string::npos);
        }
        break;
      }
      EXPECT_FALSE(got.ok()) << "a failed exchange was reported as a success";
      if (!got.ok()) {
        EXPECT_NE(got.error().chain().find("injected fault"), std::string::npos) << got.error().chain();
        EXPECT_NE(got.error().kind(), common::ErrorKind::timed_out) << got.error().chain();
      }
    }
    // Connect, TLS handshake, its reads and writes, the request and the reply.
    EXPECT_GT(fault_at, tls ? 6u : 3u);
    EXPECT_LT(fault_at, 100u);
  }
}

}  // namespace
