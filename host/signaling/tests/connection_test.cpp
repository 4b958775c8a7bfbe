// One signalling connection against the raw WebSocket surface (exact frames, silence, closes)
// and against the npm socket.io server of the service stand-in.
#include "host/signaling/socketio_client.hpp"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/async/task.hpp"
#include "host/signaling/tests/support.hpp"
#include "tests/support/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using sigtest::Json;
using socketio_client::HostEvent;

const std::string kJoin =
    R"(42["qvTandryJoin",{"data":{"deskUserPassword":"pw-1","deskUserUuid":"uuid-1","live_room_id":"uuid-1"},)"
    R"("request_id":null,"socket_id":null,"time":null,"user_info":null,"user_token":null}])";
const std::string kOpen = R"(0{"sid":"eio","upgrades":[],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})";

Json text(std::string data) { return {{"type", "text"}, {"data", std::move(data)}}; }

// A connection under test on an io_context of its own thread; the test body drives the
// stand-in through its (blocking) control API and reads the host events as they come.
class ConnectionTest : public ::testing::Test {
protected:
  ~ConnectionTest() override {
    // Let every coroutine end by itself: frames abandoned in a stopped io_context are not
    // destroyed cleanly.
    if (connection.valid()) {
      connection.abort();
      (void)ended();
    }
    events.reset();
    work.reset();
    thread.join();
  }

  void start(std::string base, socketio_client::ConnectionOptions options = {}) {
    auto [tx, rx] = common::async::unbounded_channel<HostEvent>();
    events.emplace(std::move(rx));
    connection = common::async::spawn_scoped(io.get_executor(), run_to_end(std::move(base), std::move(tx), options),
                                             "connection");
  }
  static awaitable<std::string> run_to_end(std::string base, socketio_client::HostEventSender tx,
                                           socketio_client::ConnectionOptions options) {
    auto end = co_await socketio_client::run_connection(std::move(base), "uuid-1", "pw-1", std::move(tx), options);
    co_return end.message();
  }
  HostEvent next_event() {
    auto f = boost::asio::co_spawn(io, events->recv(), boost::asio::use_future);
    if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("no host event in time");
    auto e = f.get();
    if (!e) throw std::runtime_error("the host event queue ended");
    return std::move(*e);
  }
  std::string ended() {
    auto join = [this]() -> awaitable<std::string> {
      auto end = co_await connection.join();
      if (!end.ok()) co_return "join failed: " + end.error().chain();
      co_return *end;
    };
    auto f = boost::asio::co_spawn(io, join(), boost::asio::use_future);
    if (f.wait_for(15s) != std::future_status::ready) throw std::runtime_error("the connection did not end in time");
    return f.get();
  }
  // The text frames the host sent on the newest raw connection.
  static std::vector<std::string> texts(const Json& connections) {
    std::vector<std::string> out;
    for (const auto& f : connections.back()["frames"])
      if (f["kind"] == "text") out.push_back(f["data"]);
    return out;
  }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  sigtest::Service service;
  std::optional<socketio_client::HostEventReceiver> events;
  common::async::ScopedTask<std::string> connection;
};

std::string registered_sid(const HostEvent& e) {
  auto* r = std::get_if<socketio_client::Registered>(&e.kind);
  return r ? r->sid : "<not registered>";
}

TEST_F(ConnectionTest, AnswersOpenAndJoinsOnEveryAcknowledgement) {
  service.script({text(kOpen)});
  start(service.raw_base_url() + "/api?x=1");
  auto conns = service.wait_raw({{"frames", 1}});
  EXPECT_EQ(conns.back()["url"], "/socket.io/?EIO=4&transport=websocket");
  EXPECT_EQ(texts(conns), (std::vector<std::string>{"40"}));

  // A bare acknowledgement: the join goes out first, then Registered with an empty sid.
  service.send({text("40")});
  EXPECT_EQ(registered_sid(next_event()), "");
  service.send({text(R"(40{"sid":"abc"})"), text(R"(40{"sid":5})"), text(R"(40/admin,{"sid":"zzz"})"), text("0")});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(registered_sid(next_event()), "abc");
  conns = service.wait_raw({{"frames", 6}});
  EXPECT_EQ(texts(conns), (std::vector<std::string>{"40", kJoin, kJoin, kJoin, kJoin, "40"}));
}

TEST_F(ConnectionTest, AnswersPingsAndIgnoresWhatItDoesNotHandle) {
  start(service.raw_base_url());
  service.wait_raw({{"connections", 1}});
  service.send({
      text(""), text("2probe"), text("1"), text("3"), text("6"), text("x"), text("41"), text("43[]"),
      text(R"(44{"message":"no"})"), {{"type", "binary"}, {"data", "0"}}, {{"type", "ping"}, {"data", "P1"}},
      text(R"(42["nativeWebRtcAnswer"])"), text(R"(42[5,{"sessionId":"a"}])"),
      text(R"(42/admin,["nativeWebRtcAnswer",{"sessionId":"a"}])"),
      text(R"(421["nativeWebRtcAnswer",{"sessionId":"a"}])"), text(R"(42["unknownEvent",{}])"),
      text(R"(42{"a":1})"), text(R"(42["nativeWebRtcAnswer",{"data":null}])"), text(R"(42["x",{}] trailing)"),
      text("2"),
      text(R"(42["nativeWebRtcRestart",{"data":{"sessionId":"sentinel"},"sessionId":"outer"},"extra"])"),
  });
  // The first event that reaches the queue is the sentinel.
  auto e = next_event();
  auto* signal = std::get_if<socketio_client::SignalingEvent>(&e.kind);
  ASSERT_TRUE(signal && std::holds_alternative<socketio_client::Restart>(*signal));
  EXPECT_EQ(std::get<socketio_client::Restart>(*signal).payload.session_id, "sentinel");
  auto conns = service.wait_raw({{"frames", 2}});
  EXPECT_EQ(texts(conns), (std::vector<std::string>{"3"}));
  bool pong = false;
  for (const auto& f : conns.back()["frames"]) pong = pong || (f["kind"] == "pong" && f["data"] == "P1");
  EXPECT_TRUE(pong) << conns.back()["frames"].dump();
}

TEST_F(ConnectionTest, EachEndCauseIsReportedAndClosesTheSendersOfTheRun) {
  const std::pair<Json, std::string> cases[] = {
      {Json{{"type", "close"}, {"code", 4000}, {"reason", "bye"}}, "WebSocket closed by peer: 4000 bye"},
      {Json{{"type", "close"}}, "WebSocket closed by peer: no status code"},
      {Json{{"type", "destroy"}}, "WebSocket stream EOF"},
  };
  for (const auto& [end, error] : cases) {
    service.script({text(R"(40{"sid":"s"})"), {{"type", "wait"}, {"ms", 100}}, end});
    start(service.raw_base_url());
    auto registered = next_event();
    EXPECT_EQ(registered_sid(registered), "s");
    EXPECT_EQ(ended(), error) << end.dump();
    auto sent = socketio_client::emit(registered.sender, "qvTandryUpdateUser", socketio_client::join_data("u", "p"));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message(), socketio_client::kSendChannelClosed);
  }
}

TEST_F(ConnectionTest, SilenceEndsTheRunAndAnyFrameRestartsTheLimit) {
  // Six pings 150 ms apart keep a 400 ms limit from passing; then silence ends the run.
  std::vector<Json> actions;
  for (int i = 0; i < 6; ++i) {
    actions.push_back({{"type", "wait"}, {"ms", 150}});
    actions.push_back({{"type", "ping"}, {"data", std::to_string(i)}});
  }
  service.script(actions);
  socketio_client::ConnectionOptions options;
  options.silence_limit = 400ms;
  const auto t0 = sigtest::Clock::now();
  start(service.raw_base_url(), options);
  EXPECT_EQ(ended(), "WebSocket read timed out after 400ms without traffic");
  EXPECT_GE(sigtest::Clock::now() - t0, 1250ms);
}

TEST_F(ConnectionTest, ConnectFailuresEndTheRun) {
  start("not a url");
  EXPECT_FALSE(ended().empty());
  start("http://127.0.0.1:" + std::to_string(sigtest::unused_port()));
  EXPECT_FALSE(ended().empty());
}

TEST_F(ConnectionTest, PresenceStartsOnePeriodAfterTheSocketOpens) {
  // The default period is 2 s; the timetable is checked on a short one.
  EXPECT_EQ(socketio_client::ConnectionOptions{}.presence_period, 2000ms);
  socketio_client::ConnectionOptions options;
  options.presence_period = 300ms;
  start(service.raw_base_url(), options);
  auto conns = service.wait_raw({{"frames", 2}});
  const auto& c = conns.back();
  const std::string update =
      R"(42["qvTandryUpdateUser",{"data":{"deskUserPassword":"pw-1","deskUserUuid":"uuid-1","live_room_id":"uuid-1"},)"
      R"("request_id":null,"socket_id":null,"time":null,"user_info":null,"user_token":null}])";
  EXPECT_EQ(texts(conns), (std::vector<std::string>{update, update}));
  // Neither tick comes before its time (a late one is a slow machine: ticks that fell due are
  // then sent back to back, so only a loose upper bound holds).
  const double first = c["frames"][0]["t"].get<double>() - c["openedAt"].get<double>();
  const double second = c["frames"][1]["t"].get<double>() - c["openedAt"].get<double>();
  EXPECT_GE(first, 280);
  EXPECT_GE(second, 580);
  EXPECT_LT(second, 600 + 2000 * test_support::time_factor());
}

// ---- Against the npm socket.io server ----

TEST_F(ConnectionTest, JoinsTheSocketIoServerReceivesEventsAndSendsOnTheSameConnection) {
  start(service.base_url());
  auto registered = next_event();
  const std::string sid = registered_sid(registered);
  EXPECT_FALSE(sid.empty());

  auto joins = service.wait_sio(1, "qvTandryJoin");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0]["socket"], sid);
  EXPECT_EQ(joins[0]["args"], Json::parse(R"([{"data":{"deskUserPassword":"pw-1","deskUserUuid":"uuid-1",
    "live_room_id":"uuid-1"},"request_id":null,"socket_id":null,"time":null,"user_info":null,"user_token":null}])"));

  service.post("/control/sio/emit",
               {{"name", "nativeWebRtcAnswer"},
                {"payload", {{"data", {{"sessionId", "s1"}, {"sdp", {{"type", "answer"}, {"sdp", "v=0"}}}}}}}});
  auto answer = next_event();
  auto* signal = std::get_if<socketio_client::SignalingEvent>(&answer.kind);
  ASSERT_TRUE(signal && std::holds_alternative<socketio_client::Answer>(*signal));
  EXPECT_EQ(std::get<socketio_client::Answer>(*signal).payload.session_id, "s1");

  signaling::WebRtcSignalRelayData offer;
  offer.session_id = "s1";
  offer.sdp = signaling::session_description_value("offer", "v=0");
  EXPECT_TRUE(socketio_client::emit(answer.sender, "nativeWebRtcOffer", offer).ok());
  auto offers = service.wait_sio(1, "nativeWebRtcOffer");
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0]["socket"], sid);
  EXPECT_EQ(offers[0]["args"][0]["data"]["sdp"], Json::parse(R"({"sdp":"v=0","type":"offer"})"));
  EXPECT_EQ(offers[0]["args"][0]["data"]["isRemoteDesk"], true);

  // The server closing the connection ends the run.
  service.post("/control/sio/disconnect", Json::object());
  const std::string end = ended();
  EXPECT_TRUE(end.rfind("WebSocket closed by peer: ", 0) == 0 || end == "WebSocket stream EOF") << end;
}

TEST(SocketIoPings, EngineIoPingsAreAnsweredSoTheServerKeepsTheConnection) {
  // The server drops a client that misses a pong for 400 ms; pings come every 200 ms.
  sigtest::Service fast({"--ping-interval", "200", "--ping-timeout", "400"});
  boost::asio::io_context io;
  auto [tx, rx] = common::async::unbounded_channel<HostEvent>();
  auto connection = common::async::spawn_scoped(
      io.get_executor(),
      [](std::string base, socketio_client::HostEventSender events) -> awaitable<void> {
        (void)co_await socketio_client::run_connection(std::move(base), "uuid-1", "pw-1", std::move(events));
      }(fast.base_url(), std::move(tx)),
      "connection");
  std::thread io_thread([&] { io.run_for(15s); });
  // The first presence update, 2 s (ten pings) later, still arrives on the socket that joined.
  auto updates = fast.wait_sio(1, "qvTandryUpdateUser");
  auto all = fast.get("/control/sio/events");
  ASSERT_EQ(all.size(), 2u) << all.dump();
  EXPECT_EQ(all[0]["name"], "qvTandryJoin");
  EXPECT_EQ(all[0]["socket"], all[1]["socket"]);
  EXPECT_FALSE(connection.is_finished());
  boost::asio::post(io, [&] { connection.abort(); });
  io_thread.join();
}

}  // namespace
