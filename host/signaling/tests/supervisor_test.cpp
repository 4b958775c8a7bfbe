// The supervisor's reconnect pauses and warning lines, and host mode end to end against the
// npm socket.io server.
#include "host/signaling/supervisor.hpp"

#include <algorithm>
#include <regex>

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "common/async/task.hpp"
#include "host/signaling/host_mode.hpp"
#include "host/signaling/tests/support.hpp"
#include "tests/support/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using sigtest::Json;
using sigtest::LogLine;

// The latest a reconnect may come after a pause of `pause`: `slack` later, scaled for a loaded
// machine, but always well before `longer`, so that a longer pause never passes for this one.
std::chrono::milliseconds latest(std::chrono::milliseconds pause, std::chrono::milliseconds slack,
                                 std::chrono::milliseconds longer) {
  return std::min(pause + slack * test_support::time_factor(), longer - 500ms);
}

bool is_warning(const LogLine& l) {
  return l.logger == "tandry_host" && l.level == "warning" && l.text.starts_with("Signaling WebSocket disconnected (");
}

TEST(SignalingPause, DependsOnTheWholeSecondsOfTheLastLifetime) {
  EXPECT_EQ(host_signaling::reconnect_pause(0ms), 3000ms);
  EXPECT_EQ(host_signaling::reconnect_pause(4900ms), 3000ms);
  EXPECT_EQ(host_signaling::reconnect_pause(4999ms), 3000ms);
  EXPECT_EQ(host_signaling::reconnect_pause(5000ms), 200ms);
  EXPECT_EQ(host_signaling::reconnect_pause(3600s), 200ms);
}

TEST(SignalingBase, FallsBackToTheApiBaseWhenTheWebSocketBaseIsBlank) {
  EXPECT_EQ(host_signaling::signaling_base("wss://ws.example", "https://api.example"), "wss://ws.example");
  EXPECT_EQ(host_signaling::signaling_base("", "https://api.example"), "https://api.example");
  EXPECT_EQ(host_signaling::signaling_base(" \t\u3000", "https://api.example"), "https://api.example");
}

class SupervisorTest : public ::testing::Test {
protected:
  void SetUp() override { logs.clear(); }
  void start(std::string base) {
    auto [tx, rx] = common::async::unbounded_channel<socketio_client::HostEvent>();
    inbox.emplace(std::move(rx));
    supervisor = common::async::spawn_scoped(
        boost::asio::make_strand(pool.get_executor()),
        host_signaling::run_signaling(std::move(base), "uuid-1", "pw-1", std::move(tx)), "signaling");
  }
  void TearDown() override { supervisor.abort(); }

  sigtest::LogCapture& logs = sigtest::LogCapture::install();
  boost::asio::thread_pool pool{2};
  std::optional<socketio_client::HostEventReceiver> inbox;
  common::async::ScopedTask<void> supervisor;
};

TEST_F(SupervisorTest, AnUnreachableServiceIsTriedAtOnceThenEveryThreeSeconds) {
  const auto t0 = sigtest::Clock::now();
  start("http://127.0.0.1:" + std::to_string(sigtest::unused_port()));
  auto lines = logs.wait_for(is_warning, 2, 10s);
  ASSERT_EQ(lines.size(), 2u);
  // The first try comes at once, not after a pause; the next after one pause, not two.
  EXPECT_LT(lines[0].at - t0, latest(0ms, 1000ms, 3000ms));
  EXPECT_GE(lines[1].at - lines[0].at, 2900ms);
  EXPECT_LT(lines[1].at - lines[0].at, latest(3000ms, 1500ms, 6000ms));
  const std::regex line(R"(Signaling WebSocket disconnected \(.+\), reconnecting in 3000ms\.\.\.)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l.text, line)) << l.text;
}

TEST_F(SupervisorTest, PauseIsThreeSecondsAfterAShortConnectionAndShortAfterALongOne) {
  sigtest::Service service;
  service.script({{{"type", "close"}, {"code", 1000}, {"reason", "short"}}});
  start(service.raw_base_url());
  auto first = logs.wait_for(is_warning, 1, 10s);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].text, "Signaling WebSocket disconnected (WebSocket closed by peer: 1000 short), reconnecting in 3000ms...");
  // The next connection lives a little over 5 s.
  service.script({{{"type", "wait"}, {"ms", 5200}}, {{"type", "close"}, {"code", 1000}, {"reason", "long"}}});
  auto both = logs.wait_for(is_warning, 2, 15s);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].text, "Signaling WebSocket disconnected (WebSocket closed by peer: 1000 long), reconnecting in 200ms...");
  auto conns = service.wait_raw({{"connections", 3}});
  ASSERT_GE(conns.size(), 3u);
  const double short_pause = conns[1]["openedAt"].get<double>() - conns[0]["closedAt"].get<double>();
  const double long_pause = conns[2]["openedAt"].get<double>() - conns[1]["closedAt"].get<double>();
  EXPECT_GE(short_pause, 2900);
  EXPECT_LT(short_pause, latest(3000ms, 1500ms, 6000ms).count());
  EXPECT_GE(long_pause, 150);
  EXPECT_LT(long_pause, latest(200ms, 1300ms, 3000ms).count());
}

TEST(HostMode, RegistersRefusesGrantsWithoutSessionsAndSurvivesTheServerClosing) {
  auto& logs = sigtest::LogCapture::install();
  logs.clear();
  sigtest::Service service;
  boost::asio::io_context io;
  boost::asio::thread_pool workers(2);
  host_signaling::RefusingSessions sessions;
  host_signaling::NoHeldInput input;
  auto host = common::async::spawn_scoped(
      io.get_executor(), host_signaling::run_host_mode(workers.get_executor(), service.base_url(), "uuid-1", "pw-1", sessions, input), "host");
  std::thread driver([&] {
    auto registered = [](const LogLine& l) {
      return l.logger == "tandry_host" && l.text.starts_with("Host registered online with signaling server device=uuid-1 socket_id=");
    };
    auto first = logs.wait_for(registered, 1, 10s);
    ASSERT_EQ(first.size(), 1u);
    auto joins = service.wait_sio(1, "qvTandryJoin");
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(first[0].text, "Host registered online with signaling server device=uuid-1 socket_id=" +
                                 joins[0]["socket"].get<std::string>());

    service.post("/control/sio/emit",
                 {{"name", "qvTandryStartRemoteResult"},
                  {"payload", Json::parse(R"({"code":0,"session":{"id":"g1","token":"t","socketId":"k","peerId":"p",
                    "offerer":true},"data":{"sender":"s","receiver":"r","roomId":"room","deskUserUuid":"ctl",
                    "remoteDeskUserUuid":"h","maxBitrate":6000,"maxFramerate":30,"resolutionRatio":1,
                    "audioContentHint":"","videoContentHint":""}})")}});
    auto refused = logs.wait_for([](const LogLine& l) { return l.level == "error"; }, 1, 10s);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].text, "Failed to start WebRTC session: WebRTC sessions are not available in this build session_id=g1");

    // The server drops the connection; the host comes back within the pause and registers again.
    service.post("/control/sio/disconnect", Json::object());
    auto again = logs.wait_for(registered, 2, 10s);
    EXPECT_EQ(again.size(), 2u);
    EXPECT_EQ(logs.wait_for(is_warning, 1, 1s).size(), 1u);
    boost::asio::post(io, [&] { host.abort(); });
  });
  io.run_for(30s);
  driver.join();
  EXPECT_TRUE(host.is_finished());
  workers.join();
}

}  // namespace
