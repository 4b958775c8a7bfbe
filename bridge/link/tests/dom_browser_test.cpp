// The DOM connection against a viewer in headless Chromium (inside the test network namespace)
// that speaks the control channel's framing: handshake, large messages both ways, binary with
// back-pressure, keep-alive, silence, close, and the errors of malformed frames. Then the same
// viewer behind the service stand-in: its offer goes in as a dom-offer request of the
// device-command connection and the answer comes back as that request's reply.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "bridge/link/gateway/dom_connection.hpp"
#include "bridge/link/tests/agent_rig.hpp"
#include "bridge/link/tests/doubles.hpp"
#include "bridge/link/tests/standin.hpp"
#include "bridge/link/tests/viewer_child.hpp"
#include "common/async/task.hpp"
#include "common/json/value.hpp"
#include "common/rtc/tests/support.hpp"
#include "tests/support/child_service.hpp"
#include "tests/support/eventually.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using bridge::link_test::FakeStarter;
using common::json::Value;
using rtc_test::Signal;
namespace gateway = bridge::gateway;

const std::string kKey(64, 'a');
const std::string kStream = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kRequest = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// What the DOM connection queues for its session once the handshake is done.
bridge::session::formats::Command dom_opening() {
  return bridge::session::formats::ApplicationOpen{gateway::Uuid::parse(kStream).value(), "app-1",
                                          bridge::session::formats::ApplicationMode::dom};
}

#define DOM_REQUIRE_BROWSER()                                                                  \
  do {                                                                                         \
    RTC_SKIP_WITHOUT_PLUGINS();                                                                \
    if (!std::getenv("ORVELLA_NETNS_ADDR"))                                                    \
      ORVELLA_SKIP_UNLESS_REQUIRED("needs the test network namespace: run under tests/rig/with-netns"); \
  } while (0)

// The viewer of tests/viewer, started by its script's name.
struct Viewer : bridge::link_test::ViewerChild {
  using ViewerChild::ViewerChild;
  bool start() { return ViewerChild::start(DOM_VIEWER_DIR "/viewer.mjs"); }
};

// One DOM connection task under test, with the gateway's side of it.
struct Connection {
  std::shared_ptr<FakeStarter> starter = std::make_shared<FakeStarter>();
  std::optional<common::async::BoundedSender<Value>> outbox_tx;
  std::optional<common::async::Receiver<Value>> outbox;
  std::optional<common::async::OneshotSender<std::monostate>> close;
  std::optional<common::async::OneshotReceiver<bool>> closed;
  std::optional<common::async::JoinHandle<void>> task;

  gateway::DomOfferTask make_task(std::string offer) {
    auto out = common::async::bounded_channel<Value>(64);
    auto c = common::async::oneshot<std::monostate>();
    auto d = common::async::oneshot<bool>();
    outbox_tx.emplace(out.sender);
    outbox.emplace(std::move(out.receiver));
    close.emplace(std::move(c.sender));
    closed.emplace(std::move(d.receiver));
    return gateway::DomOfferTask{.stream_id = gateway::Uuid::parse(kStream).value(),
                                 .request_id = gateway::Uuid::parse(kRequest).value(),
                                 .application_id = "app-1",
                                 .offer = std::move(offer),
                                 .key = bridge::members::Secret(kKey),
                                 .close = std::move(c.receiver),
                                 .closed = std::move(d.sender),
                                 .outbound = out.sender};
  }
};

// Offer from the viewer, answer through the outbox, the viewer's channel open.
asio::awaitable<bool> connect(Viewer& viewer, Connection& conn, gateway::DomLimits limits) {
  if (!co_await viewer.next("ready", {}, 60s)) co_return false;
  viewer.send({{"type", "start"}});
  auto offer = co_await viewer.next("offer");
  if (!offer) co_return false;
  auto server = std::make_shared<gateway::DomConnectionServer>(conn.starter, limits);
  auto ex = co_await asio::this_coro::executor;
  auto body = [](std::shared_ptr<gateway::DomConnectionServer> s, gateway::DomOfferTask t) -> asio::awaitable<void> {
    co_await s->serve_dom_connection(std::move(t));
  };
  conn.task.emplace(common::async::spawn(ex, body(server, conn.make_task((*offer)["sdp"].get<std::string>())), "dom"));
  auto reply = co_await conn.outbox->recv();
  if (!reply) co_return false;
  const Value& result = (*reply)["result"];
  EXPECT_EQ((*reply)["requestId"], kRequest);
  if (!result.contains("answer")) {
    ADD_FAILURE() << "no answer: " << reply->dump();
    co_return false;
  }
  viewer.send({{"type", "answer"}, {"sdp", result["answer"]}, {"candidates", result["candidates"]}});
  co_return (co_await viewer.next("open")).has_value();
}

asio::awaitable<std::optional<Value>> failure_reply(Connection& conn) {
  auto reading = conn.outbox->recv();
  auto r = co_await common::async::with_timeout(10s, std::move(reading));
  if (!r || !*r) co_return std::nullopt;
  co_return **r;
}

TEST(dom_browser, HandshakeLargeMessagesKeepAliveAndClose) {
  DOM_REQUIRE_BROWSER();
  asio::io_context io;
  Viewer viewer(io);
  ASSERT_TRUE(viewer.start());
  Connection conn;
  gateway::DomLimits limits;
  limits.tick = 500ms;  // pings come quickly; silence stays at its 30 s
  test_support::run(io, [&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await connect(viewer, conn, limits));
    viewer.send({{"type", "send"}, {"value", {{"type", "hello"}, {"key", kKey}}}});
    auto ready = co_await viewer.next("message");
    CO_ASSERT(ready);
    EXPECT_EQ((*ready)["id"], 0);
    EXPECT_EQ((*ready)["value"], Value({{"type", "ready"}}));
    auto& log = *conn.starter->log;
    CO_ASSERT(co_await viewer.sig.wait([&] { return !log.pushed.empty(); }));
    EXPECT_EQ(log.pushed[0], dom_opening());

    // Keep-alive both ways.
    auto ping = co_await viewer.next("message", [](const Value& m) { return m["value"] == Value({{"type", "ping"}}); });
    EXPECT_TRUE(ping);
    if (ping) {
      EXPECT_GE((*ping)["id"].get<int>(), 1);
    }
    viewer.send({{"type", "send"}, {"value", {{"type", "ping"}}}});
    EXPECT_TRUE(co_await viewer.next("message", [](const Value& m) { return m["value"] == Value({{"type", "pong"}}); }));

    // 300 KiB of text from the viewer, split and joined.
    const std::string big(300 * 1024, 'v');
    viewer.send({{"type", "send"}, {"value", {{"type", "application-input"}, {"id", kStream}, {"command", {{"text", big}}}}}});
    CO_ASSERT(co_await viewer.sig.wait([&] { return log.pushed.size() >= 2; }));
    auto* taken = std::get_if<bridge::session::formats::ApplicationInput>(&log.pushed[1]);
    CO_ASSERT(taken);
    EXPECT_EQ(taken->command["text"], big);
    // A viewer message for the stream that does not read as a command is answered in its turn.
    viewer.send({{"type", "send"}, {"value", {{"type", "application-input"}, {"id", kStream}, {"command", 1}, {"extra", 1}}}});
    CO_ASSERT(co_await viewer.sig.wait([&] { return !log.unreadable.empty(); }));
    EXPECT_EQ(common::json::write(log.unreadable[0]), R"({"id":")" + kStream + R"(","message":{"message":"unknown field `extra`, expected `id` or `command`","type":"error"},"type":"application-message"})");
    EXPECT_EQ(log.pushed.size(), 2u);

    // 300 KiB of text and 3 MiB of bytes from the session: framed, back-pressured, joined.
    std::string wide;
    for (int i = 0; i < 100 * 1024; ++i) wide += "\xE4\xB8\xAD";  // 300 KiB of three-byte characters
    auto& outputs = *log.outputs;
    auto put_text = outputs.send(bridge::session::Outbound(bridge::session::OtherMessage{Value({{"type", "application-message"}, {"data", wide}})}));
    CO_ASSERT((co_await std::move(put_text)).ok());
    std::string bytes(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 7 + 3) & 0xff);
    auto put_binary = outputs.send(bridge::session::Outbound(bridge::session::Binary{{bytes.begin(), bytes.end()}}));
    CO_ASSERT((co_await std::move(put_binary)).ok());
    auto text = co_await viewer.next("message", [](const Value& m) { return m["value"].value("type", "") == "application-message"; });
    CO_ASSERT(text);
    EXPECT_EQ((*text)["value"]["data"], wide);
    EXPECT_GT((*text)["frames"].get<int>(), 1);
    auto binary = co_await viewer.next("binary", {}, 60s);
    CO_ASSERT(binary);
    EXPECT_EQ((*binary)["length"], bytes.size());
    EXPECT_TRUE((*binary)["ok"].get<bool>()) << "a chunk was lost or changed";
    EXPECT_GT((*binary)["id"].get<std::uint64_t>(), (*text)["id"].get<std::uint64_t>()) << "ids count text and binary alike";

    // dom-close: the task ends within the close limit, without a failure reply.
    (void)conn.close->send(std::monostate{});
    auto waiting = conn.closed->recv();
    auto done = co_await common::async::with_timeout(5s, std::move(waiting));
    EXPECT_TRUE(done && *done && **done);
    EXPECT_FALSE(conn.outbox->try_recv()) << "no failure reply after a normal end";
    EXPECT_EQ(log.shut_down, 1u);
  }, 120s);
}

TEST(dom_browser, WrongKeyFailsTheHandshake) {
  DOM_REQUIRE_BROWSER();
  asio::io_context io;
  Viewer viewer(io);
  ASSERT_TRUE(viewer.start());
  Connection conn;
  test_support::run(io, [&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await connect(viewer, conn, {}));
    viewer.send({{"type", "send"}, {"value", {{"type", "hello"}, {"key", std::string(64, 'A')}}}});
    auto reply = co_await failure_reply(conn);
    CO_ASSERT(reply);
    EXPECT_EQ((*reply)["result"], Value({{"error", "DOM 连接未能建立，请重试。"}}));
    auto waiting = conn.closed->recv();
    auto done = co_await common::async::with_timeout(10s, std::move(waiting));
    EXPECT_TRUE(done && *done && **done);
    // The viewer sees the end at once.
    EXPECT_TRUE(co_await viewer.find("closed", {}, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       test_support::scaled(2000ms))));
    EXPECT_EQ(conn.starter->log->spawned, 0u);
  }, 90s);
}

TEST(dom_browser, SilenceEndsTheLinkNormally) {
  DOM_REQUIRE_BROWSER();
  asio::io_context io;
  Viewer viewer(io);
  ASSERT_TRUE(viewer.start());
  Connection conn;
  gateway::DomLimits limits;
  limits.tick = 200ms;
  // The viewer's hello must arrive within the silence, which takes longer on a loaded machine.
  limits.silence = std::chrono::duration_cast<std::chrono::milliseconds>(test_support::scaled(1500ms));
  test_support::run(io, [&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await connect(viewer, conn, limits));
    viewer.send({{"type", "send"}, {"value", {{"type", "hello"}, {"key", kKey}}}});
    CO_ASSERT(co_await viewer.next("message"));
    auto waiting = conn.closed->recv();
    auto done = co_await common::async::with_timeout(10s, std::move(waiting));
    EXPECT_TRUE(done && *done && **done);
    EXPECT_FALSE(conn.outbox->try_recv()) << "silence is a normal end";
  }, 90s);
}

// Each bad input after the handshake ends the loop with its own error.
TEST(dom_browser, MalformedFramesEndTheLoopWithTheirError) {
  DOM_REQUIRE_BROWSER();
  struct Case {
    const char* name;
    std::vector<std::string> raw;  // data-channel texts after the handshake
    const char* error;             // nullptr: a normal end (the channel is closed)
  };
  const std::string oversized(50001, ' ');
  const Case cases[] = {
      {"not a frame", {"[1,0,1]"}, "expected a frame [id, index, count, data]"},
      {"count 0", {"[1,0,0,\"{}\"]"}, "invalid frame"},
      {"missing frame", {"[1,1,2,\"{}\"]"}, "missing frame"},
      {"interleaved", {"[1,0,2,\"{\"]", "[2,0,1,\"{}\"]"}, "interleaved frame"},
      {"out of order", {"[1,0,3,\"{\"]", "[1,2,3,\"}\"]"}, "frame order"},
      {"another target", {"[1,0,1,\"{\\\"type\\\":\\\"application-input\\\",\\\"id\\\":\\\"x\\\"}\"]"}, "DOM target mismatch"},
      {"session command", {"[1,0,1,\"{\\\"type\\\":\\\"discover-apps\\\"}\"]"}, "DOM target mismatch"},
      {"over 50,000 bytes", {oversized}, nullptr},
  };
  asio::io_context io;
  Viewer viewer(io);
  ASSERT_TRUE(viewer.start());
  test_support::run(io, [&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await viewer.next("ready", {}, 60s));
    for (const auto& c : cases) {
      viewer.send({{"type", "start"}});
      auto offer = co_await viewer.next("offer");
      CO_ASSERT(offer);
      auto accepting = bridge::connection::accept_offer((*offer)["sdp"].get<std::string>(), {});
      auto accepted = co_await std::move(accepting);
      CO_ASSERT(accepted.ok());
      Connection conn;
      auto task = conn.make_task("");
      gateway::ControlState state{**accepted, task, nullptr};
      FakeStarter starter;
      gateway::DomLimits limits;
      auto running = gateway::run_control_channel(state, starter, limits);
      auto ex = co_await asio::this_coro::executor;
      auto handle = common::async::spawn_scoped(ex, std::move(running), "loop");
      auto reply = co_await conn.outbox->recv();
      CO_ASSERT(reply && (*reply)["result"].contains("answer"));
      viewer.send({{"type", "answer"}, {"sdp", (*reply)["result"]["answer"]}, {"candidates", (*reply)["result"]["candidates"]}});
      CO_ASSERT(co_await viewer.next("open"));
      viewer.send({{"type", "send"}, {"value", {{"type", "hello"}, {"key", kKey}}}});
      CO_ASSERT(co_await viewer.next("message"));
      for (const auto& t : c.raw) viewer.send({{"type", "raw"}, {"text", t}});
      auto joined = co_await handle.join_for(10s);
      CO_ASSERT(joined);
      const auto& result = *joined;
      if (c.error) {
        EXPECT_FALSE(result.ok()) << c.name;
        if (!result.ok()) {
          EXPECT_EQ(result.error().message(), c.error) << c.name;
        }
      } else {
        EXPECT_TRUE(result.ok()) << c.name;
      }
      auto closing = bridge::connection::close_peer(**accepted);
      (void)co_await common::async::with_timeout(5s, std::move(closing));
    }
  }, 150s);
}

// The agent with the real command dispatch and DOM connections, behind the stand-in's
// device-command connection; the viewer's offer goes through the service.
class DomThroughTheService : public ::testing::Test {
protected:
  void start(gateway::DomLimits limits = {}) {
    auto dom = std::make_shared<gateway::DomConnectionServer>(starter_, limits);
    agent_.start(io_, service_, service_.dir() / "data", {}, std::make_shared<FakeStarter>(), dom);
  }
  // The agent is stopped and let end where it stands.
  void TearDown() override { agent_.end(io_); }

  // Sends request n with `command` over the device-command connection.
  asio::awaitable<void> request(int n, Value command) {
    return bridge::link_test::send_request(service_, n, std::move(command));
  }
  static Value dom_offer(const std::string& sdp) {
    return Value({{"type", "dom-offer"}, {"id", kStream}, {"applicationId", "app-1"}, {"offer", sdp}, {"key", kKey},
                  {"iceServers", Value::array()}});
  }
  // The "result" of every reply to request n on the newest connection, once there is one.
  asio::awaitable<std::vector<Value>> replies_to(int n, int timeout_ms = 20000) {
    return bridge::link_test::replies_to(service_, n, timeout_ms);
  }
  // The viewer's offer through the service, the reply's answer back to the viewer, the channel
  // open and the handshake done; the offer's SDP.
  asio::awaitable<std::optional<std::string>> open_dom(Viewer& viewer) {
    Value connected = Value::object();
    connected["connections"] = 1;
    auto connecting = service_.wait(connected);
    (void)co_await std::move(connecting);
    if (!co_await viewer.next("ready", {}, 60s)) co_return std::nullopt;
    viewer.send({{"type", "start"}});
    auto offer = co_await viewer.next("offer");
    if (!offer) co_return std::nullopt;
    const std::string sdp = (*offer)["sdp"].get<std::string>();
    Value first = dom_offer(sdp);
    co_await request(1, std::move(first));
    auto replies = co_await replies_to(1);
    if (replies.size() != 1 || !replies[0].contains("answer")) {
      ADD_FAILURE() << "the dom-offer was not answered: " << Value(replies).dump();
      co_return std::nullopt;
    }
    const Value& result = replies[0];
    EXPECT_EQ(result.value("answer", "").rfind("v=0", 0), 0u);
    EXPECT_TRUE(result["candidates"].is_array() && !result["candidates"].empty()) << result.dump();
    for (const auto& c : result["candidates"]) {
      EXPECT_EQ(c.value("candidate", "").rfind("candidate:", 0), 0u) << c.dump();
      for (const char* member : {"sdpMid", "sdpMLineIndex", "usernameFragment"}) EXPECT_TRUE(c.contains(member)) << c.dump();
    }
    viewer.send({{"type", "answer"}, {"sdp", result["answer"]}, {"candidates", result["candidates"]}});
    if (!co_await viewer.next("open")) co_return std::nullopt;
    viewer.send({{"type", "send"}, {"value", {{"type", "hello"}, {"key", kKey}}}});
    auto ready = co_await viewer.next("message");
    if (!ready) co_return std::nullopt;
    EXPECT_EQ((*ready)["id"], 0);
    EXPECT_EQ((*ready)["value"], Value({{"type", "ready"}}));
    co_return sdp;
  }
  asio::awaitable<bool> ping_answered(Viewer& viewer) {
    viewer.send({{"type", "send"}, {"value", {{"type", "ping"}}}});
    co_return (co_await viewer.next("message", [](const Value& m) { return m["value"] == Value({{"type", "pong"}}); }))
        .has_value();
  }

  asio::io_context io_;
  bridge::link_test::StandIn service_;
  // Sessions of the DOM connections (the bridge-wide session has a starter of its own).
  std::shared_ptr<FakeStarter> starter_ = std::make_shared<FakeStarter>();
  bridge::link_test::AgentRig agent_;
};

TEST_F(DomThroughTheService, OfferAnsweredOverTheDeviceCommandConnectionThenClosed) {
  DOM_REQUIRE_BROWSER();
  Viewer viewer(io_);
  ASSERT_TRUE(viewer.start());
  start();
  test_support::run(io_, [&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await open_dom(viewer));
    auto& log = *starter_->log;
    CO_ASSERT(co_await viewer.sig.wait([&] { return !log.pushed.empty(); }));
    EXPECT_EQ(log.pushed[0], dom_opening());
    EXPECT_TRUE(co_await ping_answered(viewer));

    // dom-close through the service: answered once the connection has ended, with no failure reply.
    Value close = {{"type", "dom-close"}, {"id", kStream}, {"applicationId", "app-1"}};
    const std::size_t before = viewer.messages.size();
    const auto asked = std::chrono::steady_clock::now();
    co_await request(2, std::move(close));
    auto closed = co_await replies_to(2, 10000);
    CO_ASSERT(closed.size() == 1);
    EXPECT_EQ(closed[0], Value({{"messages", Value::array()}}));
    EXPECT_EQ(log.shut_down, 1u);
    // The viewer sees its channel and both transports end at once, not when its own timeouts run
    // out: 2 s from the request (scaled for a loaded machine).
    const auto until = asked + test_support::scaled(2000ms);
    auto left = [&] {
      return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    };
    EXPECT_TRUE(co_await viewer.find("closed", {}, left(), before)) << "the viewer's channel is still open";
    for (const char* which : {"sctp", "dtls"})
      EXPECT_TRUE(co_await viewer.find("transport", [which](const Value& m) {
        return m["which"] == which && m["state"] == "closed";
      }, left(), before)) << "the viewer's " << which << " transport is not closed";
    auto offer_replies = co_await replies_to(1);
    EXPECT_EQ(offer_replies.size(), 1u) << "a normal end sends no failure reply";
  }, 120s);
}

TEST_F(DomThroughTheService, SecondOfferForTheStreamIsRefusedWhileTheFirstIsUp) {
  DOM_REQUIRE_BROWSER();
  Viewer viewer(io_);
  ASSERT_TRUE(viewer.start());
  start();
  test_support::run(io_, [&]() -> asio::awaitable<void> {
    auto sdp = co_await open_dom(viewer);
    CO_ASSERT(sdp);
    // The same offer again, as a workspace that retries would send it.
    Value again = dom_offer(*sdp);
    co_await request(2, std::move(again));
    auto refused = co_await replies_to(2);
    CO_ASSERT(refused.size() == 1);
    EXPECT_EQ(refused[0], Value({{"error", "DOM 控制页已存在"}}));
    // The first connection is untouched: still answering, no second session, no failure reply.
    EXPECT_TRUE(co_await ping_answered(viewer));
    EXPECT_EQ(starter_->log->spawned, 1u);
    EXPECT_EQ(starter_->log->shut_down, 0u);
    auto first = co_await replies_to(1);
    EXPECT_EQ(first.size(), 1u);
  }, 120s);
}

}  // namespace
