#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "bridge/link/agent/run.hpp"
#include "bridge/link/gateway/connection.hpp"
#include "bridge/link/gateway/dispatch.hpp"
#include "bridge/link/tests/doubles.hpp"
#include "bridge/link/tests/standin.hpp"
#include "common/async/timer.hpp"
#include "common/core/time.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/process_usage.hpp"

namespace bridge {
// Its own namespace: the file shares its unit with the rest of the program.
namespace agent_cases {
namespace {

using namespace link_test;
using common::json::Uuid;
using agent::BridgeStatus;
using agent::ServiceState;
namespace async = common::async;
using std::chrono::milliseconds;

Value parse(const std::string& text) { return common::json::parse_json_value(text).value(); }

const std::string kS1 = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const std::string kS2 = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";

std::string rid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

Value waiting_for(int n) {
  Value v = Value::object();
  v["requestId"] = rid(n);
  return v;
}

// Outputs of the session as their makers tell them.
session::Outbound listing(const std::string& text) { return session::ListingAnswer{parse(text)}; }
session::Outbound other(const std::string& text) { return session::OtherMessage{parse(text)}; }
session::Outbound of_stream(const std::string& stream, const std::string& text, bool finishes) {
  return session::StreamMessage{Uuid::parse(stream).value(), parse(text), finishes};
}

Value request(int n, const std::string& command) {
  return parse(R"({"requestId":")" + rid(n) + R"(","command":)" + command + "}");
}

// The text of the reply to request n on the newest connection.
std::string reply_of(const Value& state, int n) {
  const auto& replies = state["connections"].back()["replies"];
  for (const auto& r : replies) {
    auto v = common::json::parse_json_value(r["text"].get<std::string>());
    if (v.ok() && v->value("requestId", "") == rid(n)) return r["text"].get<std::string>();
  }
  return "(no reply)";
}

class Shell : public agent::Shell {
public:
  int shown = 0;
  void show_panel() override { ++shown; }
};

class BridgeLinkAgent : public ::testing::Test {
protected:
  BridgeLinkAgent() : data_dir_(service_.dir() / "data") {}

  agent::Settings settings(milliseconds step = milliseconds(20)) {
    agent::Settings s;
    s.backoff_step = step;
    s.console = {[c = console_](std::string_view t) { c->first += t; },
                 [c = console_](std::string_view t) { c->second += t; }};
    return s;
  }

  void start(agent::Settings s, std::optional<std::string> server = {}) {
    auto loaded = identity::load_device_identity(data_dir_, server.value_or(service_.server()));
    ASSERT_TRUE(loaded.ok()) << loaded.error().chain();
    id_ = loaded->identity.id;
    auto [status_tx, status_rx] = async::watch(BridgeStatus{});
    auto [cmd_tx, cmd_rx] = async::bounded_channel<agent::DisconnectRequest>(agent::kCommandQueueCapacity);
    auto [stop_tx, stop_rx] = async::oneshot<std::monostate>();
    status_.emplace(std::move(status_rx));
    commands_.emplace(std::move(cmd_tx));
    stop_.emplace(std::move(stop_tx));
    agent::Inputs in{shell_, std::move(*loaded), data_dir_, std::move(status_tx), std::move(cmd_rx),
                     std::move(stop_rx), {}, starter_, dom_, std::move(s)};
    task_ = async::spawn(io_.get_executor(), agent::run(std::move(in)), "agent");
  }

  // Stops the agent and waits for its end.
  asio::awaitable<void> stop() {
    (void)stop_->send(std::monostate{});
    auto ended = co_await task_.join_for(std::chrono::seconds(20));
    EXPECT_TRUE(ended.has_value()) << "agent did not stop";
  }

  asio::awaitable<BridgeStatus> status_when(std::function<bool(const BridgeStatus&)> pred) {
    auto got = co_await async::with_timeout(std::chrono::seconds(15), status_->wait_for(pred));
    EXPECT_TRUE(got && *got) << "status never reached the expected value: " << status_->get().serialize();
    co_return status_->get();
  }

  // Puts one disconnect request in the agent's queue; its answer.
  asio::awaitable<bool> disconnect(std::string id) {
    auto answer_channel = async::oneshot<bool>();
    auto request = make_request(id, std::move(answer_channel.sender));
    auto queued = co_await commands_->send(std::move(request));
    EXPECT_TRUE(queued.ok());
    auto answer = co_await answer_channel.receiver.recv();
    co_return answer.value_or(false);
  }
  static agent::DisconnectRequest make_request(const std::string& id, async::OneshotSender<bool> reply) {
    return agent::DisconnectRequest{Uuid::parse(id).value(), std::move(reply)};
  }

  asio::awaitable<void> emit(session::Outbound output) {
    EXPECT_TRUE((co_await starter_->log->outputs->send(std::move(output))).ok());
  }

  const std::string& out() const { return console_->first; }
  const std::string& err() const { return console_->second; }

  asio::io_context io_;
  StandIn service_;
  std::filesystem::path data_dir_;
  std::shared_ptr<std::pair<std::string, std::string>> console_ = std::make_shared<std::pair<std::string, std::string>>();
  std::shared_ptr<Shell> shell_ = std::make_shared<Shell>();
  std::shared_ptr<FakeStarter> starter_ = std::make_shared<FakeStarter>();
  std::shared_ptr<FakeDomServer> dom_ = std::make_shared<FakeDomServer>();
  Uuid id_;
  std::optional<async::WatchReceiver<BridgeStatus>> status_;
  std::optional<async::BoundedSender<agent::DisconnectRequest>> commands_;
  std::optional<async::OneshotSender<std::monostate>> stop_;
  async::JoinHandle<void> task_;
};

TEST_F(BridgeLinkAgent, FirstStartShowsTheCodeConnectsWithTheTicketAndStopsCleanly) {
  const auto before = common::time::now_ms();
  start(settings());
  run(io_, [&]() -> asio::awaitable<void> {
    auto state = co_await service_.wait(parse(R"({"connections":1})"));
    const auto after = common::time::now_ms();
    const auto& device = state["devices"][id_.to_string()];
    const std::string code = device["code"];
    EXPECT_EQ(code.size(), 16u);
    const std::string server = service_.server();
    EXPECT_EQ(out(), "配对码：" + code.substr(0, 4) + "-" + code.substr(4, 4) + "-" + code.substr(8, 4) + "-" +
                         code.substr(12, 4) + "（10 分钟有效）\n在 " + server +
                         "/workspace 输入配对码。过期后请停止并重新启动 Orvella Agent 获取新码。\n设备指令通道已连接。\n");

    // The upgrade carried the grant's ticket as a bearer credential; the stand-in
    // accepts only a ticket it issued.
    EXPECT_EQ(state["upgrades"].size(), 1u);
    EXPECT_TRUE(state["upgrades"][0]["accepted"].get<bool>());
    EXPECT_TRUE(state["upgrades"][0]["secure"].get<bool>());
    const std::string auth = state["upgrades"][0]["authorization"];
    EXPECT_TRUE(auth.starts_with("Bearer ") && auth.size() > 7) << auth;

    auto st = co_await status_when([](const BridgeStatus& s) { return s.service == ServiceState::online; });
    EXPECT_FALSE(st.paired);
    EXPECT_TRUE(st.pairing);
    if (st.pairing) {
      EXPECT_EQ(st.pairing->code, code);
      EXPECT_GE(st.pairing->expires_at, static_cast<std::uint64_t>(before + agent::kPairingValidMs));
      EXPECT_LE(st.pairing->expires_at, static_cast<std::uint64_t>(after + agent::kPairingValidMs));
    }
    EXPECT_FALSE(st.error);

    // A second start on the same data directory is refused while this one runs.
    auto second = identity::load_device_identity(data_dir_, service_.server());
    EXPECT_FALSE(second.ok());
    if (!second.ok()) {
      EXPECT_EQ(second.error().message(), identity::kLockError);
    }

    // The service says the device is paired now.
    co_await service_.send(request(1, R"({"type":"paired"})"));
    state = co_await service_.wait(waiting_for(1));
    EXPECT_EQ(reply_of(state, 1), R"({"requestId":")" + rid(1) + R"(","result":{"messages":[]}})");
    st = status_->get();
    EXPECT_TRUE(st.paired);
    EXPECT_FALSE(st.pairing);

    co_await stop();
    st = status_->get();
    EXPECT_EQ(st.service, ServiceState::stopped);
    EXPECT_FALSE(st.error);
    EXPECT_FALSE(st.connection_id);
    EXPECT_EQ(starter_->log->shut_down, 1u);
  }());
  // The lock went with the agent.
  auto again = identity::load_device_identity(data_dir_, service_.server());
  ASSERT_TRUE(again.ok()) << again.error().chain();
  EXPECT_EQ(again->identity.id, id_);
}

TEST_F(BridgeLinkAgent, AnswersEveryCommand) {
  start(settings());
  run(io_, [&]() -> asio::awaitable<void> {
    co_await service_.wait(parse(R"({"connections":1})"));
    co_await status_when([](const BridgeStatus& s) { return s.service == ServiceState::online; });
    auto answered = [&](int n) -> asio::awaitable<std::string> {
      auto state = co_await service_.wait(waiting_for(n));
      co_return reply_of(state, n);
    };
    const auto head = [](int n) { return R"({"requestId":")" + rid(n) + R"(","result":)"; };

    // Discovery: one at a time, answered by the session's list.
    co_await service_.send(request(1, R"({"type":"discover","refresh":false})"));
    co_await service_.send(request(2, R"({"type":"discover","refresh":true})"));
    EXPECT_EQ(co_await answered(2), head(2) + R"({"error":"正在查询应用，请稍后重试。"}})");
    co_await emit(listing(R"({"type":"stream-applications","applications":[],"catalog":")" + rid(1) + R"("})"));
    EXPECT_EQ(co_await answered(1), head(1) + R"({"messages":[{"applications":[],"catalog":")" + rid(1) +
                                        R"(","type":"stream-applications"}]}})");
    // The same output with nothing pending is dropped.
    co_await emit(listing(R"({"type":"stream-applications","applications":[]})"));

    // Opening a stream: the answer collects the stream's outputs up to "application-ready".
    co_await service_.send(request(3, R"({"type":"open","id":")" + kS1 + R"(","applicationId":"app.one"})"));
    co_await status_when([&](const BridgeStatus& s) { return s.connection_id && s.connection_id->to_string() == kS1; });
    const std::string connecting =
        R"({"id":")" + kS1 + R"(","message":{"message":"正在打开应用画面","state":"connecting","type":"state"},"type":"application-message"})";
    const std::string ready =
        R"({"id":")" + kS1 + R"(","message":{"applicationId":"app.one","dom":false,"mode":"stream","type":"application-ready"},"type":"application-message"})";
    co_await emit(of_stream(kS1, connecting, false));
    co_await emit(of_stream(kS2, R"({"id":")" + kS2 + R"(","type":"application-message","message":{"type":"state"}})", false));
    co_await emit(of_stream(kS1, ready, true));
    EXPECT_EQ(co_await answered(3), head(3) + R"({"messages":[)" + connecting + "," + ready + "]}}");

    // A resize waits for "window-resized"; an offline state also finishes a request.
    co_await service_.send(request(4, R"({"type":"input","id":")" + kS1 +
                                          R"(","applicationId":"app.one","command":{"type":"resize-window","width":640,"height":480}})"));
    co_await service_.send(request(5, R"({"type":"input","id":")" + kS1 +
                                          R"(","applicationId":"app.one","command":{"type":"click"}})"));
    EXPECT_EQ(co_await answered(5), head(5) + R"({"error":"窗口正在处理请求"}})");
    const std::string resized = R"({"id":")" + kS1 + R"(","message":{"type":"window-resized"},"type":"application-message"})";
    co_await emit(of_stream(kS1, resized, true));
    EXPECT_EQ(co_await answered(4), head(4) + R"({"messages":[)" + resized + "]}}");
    co_await service_.send(request(6, R"({"type":"input","id":")" + kS1 +
                                          R"(","applicationId":"app.one","command":{"type":"click"}})"));
    EXPECT_EQ(co_await answered(6), head(6) + R"({"error":"流管理通道只接收窗口尺寸请求"}})");
    co_await service_.send(request(7, R"({"type":"input","id":")" + kS1 +
                                          R"(","applicationId":"app.one","command":{"type":"resize-window","width":1,"height":1}})"));
    const std::string offline =
        R"({"id":")" + kS1 + R"(","message":{"message":"x","state":"offline","type":"state"},"type":"application-message"})";
    co_await emit(of_stream(kS1, offline, true));
    EXPECT_EQ(co_await answered(7), head(7) + R"({"messages":[)" + offline + "]}}");

    co_await service_.send(request(8, R"({"type":"detach","id":")" + kS1 + R"(","applicationId":"app.one"})"));
    EXPECT_EQ(co_await answered(8), head(8) + R"({"messages":[]}})");
    EXPECT_EQ(starter_->log->pushed.back(), session::formats::Command(session::formats::ApplicationDetach{Uuid::parse(kS1).value()}));

    // A DOM offer is answered by its DOM connection; dom-close waits for its end.
    co_await service_.send(request(9, R"({"type":"dom-offer","id":")" + kS2 + R"(","applicationId":"app.two","offer":"v=0","key":")" +
                                          std::string(64, 'e') + R"(","iceServers":[{"urls":["stun:127.0.0.1:3478"]}]})"));
    EXPECT_EQ(co_await answered(9),
              head(9) + R"({"answer":"v=0 answer","candidates":[{"candidate":"candidate:1","sdpMLineIndex":0,"sdpMid":"0","usernameFragment":"u"}]}})");
    co_await service_.send(request(10, R"({"type":"dom-offer","id":")" + kS1 + R"(","applicationId":"app.three","offer":"v=0","key":")" +
                                           std::string(64, 'E') + R"(","iceServers":[]})"));
    EXPECT_EQ(co_await answered(10), head(10) + R"({"error":"Invalid DOM offer"}})");
    co_await service_.send(request(11, R"({"type":"dom-close","id":")" + kS2 + R"(","applicationId":"app.two"})"));
    EXPECT_EQ(co_await answered(11), head(11) + R"({"messages":[]}})");

    co_await service_.send(request(12, R"({"type":"open-workspace-folder","id":")" + kS1 +
                                           R"(","applicationId":"x","space":"personal","path":"/"})"));
    EXPECT_EQ(co_await answered(12), head(12) + R"({"error":"云电脑桌面连接不可用"}})");

    // A Ping with a payload gets its Pong.
    (void)co_await service_.control("POST", "/control/desktop/ping", parse(R"({"payload":"hi"})"));
    co_await service_.send(request(13, R"({"type":"paired"})"));
    auto state = co_await service_.wait(waiting_for(13));
    EXPECT_NE(std::find(state["connections"].back()["pongs"].begin(), state["connections"].back()["pongs"].end(), "hi"),
              state["connections"].back()["pongs"].end());

    // A binary frame and a request that does not decode each end the connection
    // without an answer; the agent reconnects without registering again.
    (void)co_await service_.control("POST", "/control/desktop/send", parse(R"({"text":"x","binary":true})"));
    state = co_await service_.wait(parse(R"({"connections":2})"));
    EXPECT_FALSE(state["connections"][0]["closed"].is_null());
    const auto replies_before = state["connections"][0]["replies"].size();
    co_await service_.send(parse(R"({"requestId":")" + rid(14) + R"(","command":{"type":"paired"},"extra":1})"));
    state = co_await service_.wait(parse(R"({"connections":3})"));
    EXPECT_TRUE(state["connections"][1]["replies"].empty());
    EXPECT_EQ(state["connections"][0]["replies"].size(), replies_before);
    std::size_t registrations = 0;
    for (auto& [id, d] : state["devices"].items()) registrations += d["registrations"].size();
    EXPECT_EQ(registrations, 1u);
    EXPECT_NE(err().find(agent::kReconnectLine), std::string::npos);
    co_await stop();
  }());
}

// Only a listing's answer answers the pending discovery: an "error" the session
// tells as no listing's (the answer to a viewer message that did not read) is dropped.
TEST_F(BridgeLinkAgent, OnlyTheListingAnswersAPendingDiscovery) {
  start(settings());
  run(io_, [&]() -> asio::awaitable<void> {
    co_await service_.wait(parse(R"({"connections":1})"));
    co_await status_when([](const BridgeStatus& s) { return s.service == ServiceState::online; });
    co_await service_.send(request(1, R"({"type":"discover","refresh":false})"));
    EXPECT_TRUE(co_await test_support::co_eventually([&] { return !starter_->log->pushed.empty(); }));
    co_await emit(other(R"({"type":"error","message":"missing field `refresh`"})"));
    co_await emit(listing(R"({"type":"stream-applications","applications":[]})"));
    auto state = co_await service_.wait(waiting_for(1));
    EXPECT_EQ(reply_of(state, 1),
              R"({"requestId":")" + rid(1) + R"(","result":{"messages":[{"applications":[],"type":"stream-applications"}]}})");
    co_await stop();
  }());
}

// The DOM task ends while the answer of dom-close waits in the queue: both are
// ready at once, and the answer must still go out.
TEST_F(BridgeLinkAgent, DomCloseIsAnsweredWhileItsTaskEnds) {
  start(settings());
  run(io_, [&]() -> asio::awaitable<void> {
    co_await service_.wait(parse(R"({"connections":1})"));
    co_await service_.send(request(1, R"({"type":"dom-offer","id":")" + kS2 + R"(","applicationId":"app.two","offer":"v=0","key":")" +
                                          std::string(64, 'e') + R"(","iceServers":[]})"));
    co_await service_.wait(waiting_for(1));
    co_await service_.send(request(2, R"({"type":"dom-close","id":")" + kS2 + R"(","applicationId":"app.two"})"));
    auto state = co_await service_.wait(waiting_for(2));
    EXPECT_EQ(reply_of(state, 2), R"({"requestId":")" + rid(2) + R"(","result":{"messages":[]}})");
    co_await stop();
  }());
}

TEST_F(BridgeLinkAgent, PingsEveryTenSeconds) {
  start(settings());
  run(io_, [&]() -> asio::awaitable<void> {
    auto state = co_await service_.wait(parse(R"({"pings":2})"), 20000);
    const auto& conn = state["connections"].back();
    const double opened = conn["openedAt"], first = conn["pings"][0]["at"], second = conn["pings"][1]["at"];
    const int factor = test_support::time_factor();
    // The first ping comes at once, not after a period; the second after one period, not two.
    EXPECT_LT(first - opened, std::min(1000 * factor, 9000));
    EXPECT_GE(second - first, 9500);
    EXPECT_LE(second - first, std::min(10000 + 1500 * factor, 19000));
    EXPECT_EQ(conn["pings"][0]["payload"], "");
    co_await stop();
  }());
}

TEST_F(BridgeLinkAgent, SilenceEndsTheConnectionAndTheAgentReconnects) {
  auto s = settings();
  s.limits.ping = milliseconds(100);
  s.limits.silence = milliseconds(600);
  start(std::move(s));
  run(io_, [&]() -> asio::awaitable<void> {
    co_await service_.wait(parse(R"({"pings":2})"));
    (void)co_await service_.control("POST", "/control/desktop/silence", parse(R"({"on":true})"));
    const auto silent_from = common::time::now_ms();
    auto state = co_await service_.wait(parse(R"({"closed":true})"));
    const double closed = state["connections"][0]["closed"]["at"];
    // The last frame the desktop got came at most one ping period before the silence.
    EXPECT_GE(closed - silent_from, 600 - 150);
    EXPECT_LE(closed - silent_from, 600 + 100 + 500 * test_support::time_factor());
    co_await status_when([](const BridgeStatus& st) { return st.service == ServiceState::reconnecting; });
    EXPECT_EQ(status_->get().error, std::string(agent::kReconnectingError));
    co_await service_.wait(parse(R"({"connections":2})"));
    co_await status_when([](const BridgeStatus& st) { return st.service == ServiceState::online; });
    co_await stop();
  }());
}

TEST_F(BridgeLinkAgent, BackoffDoublesUpToThirtySteps) {
  const auto step = milliseconds(40);
  (void)run(io_, service_.control("POST", "/control/desktop/fail-devices", parse(R"({"count":7,"status":503})")));
  start(settings(step));
  run(io_, [&]() -> asio::awaitable<void> {
    auto state = co_await service_.wait(parse(R"({"connections":1})"));
    const auto& calls = state["deviceCalls"];
    EXPECT_EQ(calls.size(), 8u);
    const int steps[] = {1, 2, 4, 8, 16, 30, 30};
    for (int i = 0; i < 7 && i + 1 < static_cast<int>(calls.size()); ++i) {
      const double gap = calls[i + 1]["at"].get<double>() - calls[i]["at"].get<double>();
      SCOPED_TRACE(i);
      EXPECT_GE(gap, steps[i] * step.count() - 5);
      // Never as long as twice the largest step, so that a pause past thirty steps still fails.
      EXPECT_LE(gap, std::min<double>(steps[i] * step.count() + 400 * test_support::time_factor(),
                                      2 * 30 * step.count() - 10));
    }
    co_await stop();
  }());
  static_assert(agent::next_backoff(1) == 2 && agent::next_backoff(16) == 30 && agent::next_backoff(30) == 30);
}

TEST_F(BridgeLinkAgent, DisconnectRequestsEndOnlyTheCurrentConnection) {
  // Longer on a loaded machine, so that the prompt retry below stays well apart from it.
  const auto step = milliseconds(3000 * test_support::time_factor());
  start(settings(step));
  run(io_, [&]() -> asio::awaitable<void> {
    co_await service_.wait(parse(R"({"connections":1})"));
    co_await service_.send(request(1, R"({"type":"open","id":")" + kS1 + R"(","applicationId":"app.one"})"));
    co_await status_when([&](const BridgeStatus& s) { return s.connection_id.has_value(); });
    EXPECT_FALSE(co_await disconnect(kS2));
    EXPECT_EQ(starter_->log->spawned, 1u);
    EXPECT_TRUE(co_await disconnect(kS1));
    EXPECT_EQ(starter_->log->spawned, 2u);
    EXPECT_EQ(starter_->log->shut_down, 1u);
    EXPECT_FALSE(status_->get().connection_id);
    // The pending open went with the old session: a later output for it is dropped.
    co_await emit(of_stream(kS1, R"({"id":")" + kS1 + R"(","type":"application-message","message":{"type":"application-ready"}})", true));

    // Between connections (the agent waits one step) it answers false and tries
    // again at once.
    (void)co_await service_.control("POST", "/control/desktop/drop", parse(R"({"mode":"close"})"));
    co_await status_when([](const BridgeStatus& s) { return s.service == ServiceState::reconnecting; });
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(co_await disconnect(kS1));
    co_await service_.wait(parse(R"({"connections":2})"));
    EXPECT_LT(std::chrono::steady_clock::now() - asked,
              std::min<std::chrono::steady_clock::duration>(test_support::scaled(milliseconds(2500)),
                                                            step - milliseconds(500)));
    co_await stop();
  }());
}

TEST_F(BridgeLinkAgent, StopAbandonsAHangingRegistration) {
  start(settings());
  run(io_, [&]() -> asio::awaitable<void> {
    (void)co_await service_.script("POST", "/api/cli/v1/devices", parse(R"([{"delayMs":20000,"status":503}])"));
    co_await service_.wait(parse(R"({"deviceCalls":1})"));
    const auto asked = std::chrono::steady_clock::now();
    co_await stop();
    // Well before the registration's answer, which comes after 20 s.
    EXPECT_LT(std::chrono::steady_clock::now() - asked,
              std::min<std::chrono::steady_clock::duration>(test_support::scaled(std::chrono::seconds(3)),
                                                            std::chrono::seconds(15)));
    const auto st = status_->get();
    EXPECT_EQ(st.service, ServiceState::stopped);
    EXPECT_FALSE(st.error);
  }());
  EXPECT_TRUE(identity::load_device_identity(data_dir_, service_.server()).ok());
}

TEST_F(BridgeLinkAgent, DroppedStopSenderStopsAndABadServerIsFatal) {
  start(settings());
  run(io_, [&]() -> asio::awaitable<void> {
    co_await service_.wait(parse(R"({"connections":1})"));
    stop_.reset();
    auto ended = co_await task_.join_for(std::chrono::seconds(20));
    EXPECT_TRUE(ended.has_value());
    EXPECT_EQ(status_->get().service, ServiceState::stopped);
  }());
  // An identity whose server the device client refuses ends the agent at once.
  data_dir_ = service_.dir() / "other";
  start(settings(), "http://192.0.2.1");
  run(io_, [&]() -> asio::awaitable<void> {
    auto ended = co_await task_.join_for(std::chrono::seconds(20));
    EXPECT_TRUE(ended.has_value());
    const auto st = status_->get();
    EXPECT_EQ(st.service, ServiceState::stopped);
    EXPECT_EQ(st.error, std::string(agent::kStartFailed));
    EXPECT_EQ(shell_->shown, 1);
  }());
  EXPECT_TRUE(identity::load_device_identity(data_dir_, "http://192.0.2.1").ok());
}

// Soak: the device-command connection dropped and made again many times in a row (a Close
// frame and a TCP reset in turn). After the first cycle the process holds what it will hold:
// every later cycle gives back its socket, timers and tasks. The suite runs 50 cycles;
// scripts/test --soak sets ORVELLA_SOAK_CYCLES to 200.
TEST_F(BridgeLinkAgent, ManyDropsAndReconnectsLeaveFdsThreadsAndMemoryWhereTheyWere) {
  const char* env = std::getenv("ORVELLA_SOAK_CYCLES");
  const int cycles = env ? std::max(2, std::atoi(env)) : 50;
  start(settings(milliseconds(5)));
  test_support::ProcessUsage first;
  run(io_, [&]() -> asio::awaitable<void> {
    co_await service_.wait(parse(R"({"connections":1})"));
    co_await status_when([](const BridgeStatus& s) { return s.service == ServiceState::online; });
    for (int cycle = 1; cycle <= cycles; ++cycle) {
      const Value mode = parse(cycle % 2 ? R"({"mode":"close"})" : R"({"mode":"terminate"})");
      (void)co_await service_.control("POST", "/control/desktop/drop", mode);
      Value want = Value::object();
      want["connections"] = cycle + 1;
      auto state = co_await service_.wait(want);
      if (state.value("timedOut", false)) {
        ADD_FAILURE() << "no reconnection in cycle " << cycle;
        break;
      }
      co_await status_when([](const BridgeStatus& s) { return s.service == ServiceState::online; });
      if (cycle == 1) first = test_support::process_usage();
    }
    const auto last = test_support::process_usage();
    EXPECT_LE(last.fds, first.fds + 2) << "after the first cycle: " << first << "; at the end: " << last;
    EXPECT_LE(last.threads, first.threads + 1) << "after the first cycle: " << first << "; at the end: " << last;
    if (!test_support::kAddressSanitizer) {
      EXPECT_LE(last.rss_kib, first.rss_kib + 8 * 1024) << "after the first cycle: " << first << "; at the end: " << last;
    }
    std::size_t registrations = 0;
    auto state = co_await service_.control("GET", "/control/desktop/state");
    for (auto& [id, d] : state["devices"].items()) registrations += d["registrations"].size();
    EXPECT_EQ(registrations, 1u);
    co_await stop();
  }(), std::chrono::seconds(240));
}

}  // namespace
}  // namespace agent_cases
}  // namespace bridge
