// Addresses, inbound event mapping, packet bytes, presence ticks and the silence limit, without a
// network.
#include "host/signaling/socketio_client.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/async/task.hpp"
#include "host/signaling/tests/support.hpp"

namespace {

using namespace std::chrono_literals;
using signaling::Json;
using socketio_client::SignalingSender;

TEST(SocketIoAddress, BuildsTheWebSocketAddressOfABase) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://sig.example:8443/api?token=1", "wss://sig.example:8443/socket.io/?EIO=4&transport=websocket"},
      {"http://sig.example", "ws://sig.example/socket.io/?EIO=4&transport=websocket"},
      {"ws://sig.example/a/b/", "ws://sig.example/socket.io/?EIO=4&transport=websocket"},
      {"wss://sig.example", "wss://sig.example/socket.io/?EIO=4&transport=websocket"},
      {"https://sig.example:443/", "wss://sig.example/socket.io/?EIO=4&transport=websocket"},
      {"http://sig.example:443/", "ws://sig.example:443/socket.io/?EIO=4&transport=websocket"},
      {"http://[::1]:8080/x", "ws://[::1]:8080/socket.io/?EIO=4&transport=websocket"},
      {"http://user:pw@sig.example/p#frag", "ws://user:pw@sig.example/socket.io/?EIO=4&transport=websocket#frag"},
      {"  HTTP://SIG.Example  ", "ws://sig.example/socket.io/?EIO=4&transport=websocket"},
  };
  for (const auto& [base, expected] : cases) {
    auto url = socketio_client::websocket_url(base);
    ASSERT_TRUE(url.ok()) << base << ": " << url.error().chain();
    EXPECT_EQ(*url, expected) << base;
  }
  for (const char* bad : {"", "sig.example", "/relative", "http://"}) {
    auto url = socketio_client::websocket_url(bad);
    EXPECT_FALSE(url.ok()) << bad;
  }
}

Json full_start_data() {
  return Json::parse(R"({"sender":"s","receiver":"r","roomId":"room","deskUserUuid":"ctl","remoteDeskUserUuid":"h",
    "maxBitrate":6000,"maxFramerate":30,"resolutionRatio":1,"audioContentHint":"","videoContentHint":"motion"})");
}

TEST(SocketIoEvents, MapsEachEventNameToItsRecord) {
  using namespace socketio_client;
  // The relay events read the payload's "data" member when there is one.
  auto answer = parse_event("nativeWebRtcAnswer", Json::parse(R"({"data":{"sessionId":"inner"},"sessionId":"outer"})"));
  ASSERT_TRUE(answer && std::holds_alternative<Answer>(*answer));
  EXPECT_EQ(std::get<Answer>(*answer).payload.session_id, "inner");

  auto whole = parse_event("nativeWebRtcCandidate", Json::parse(R"({"sessionId":"outer","candidate":{"candidate":"c"}})"));
  ASSERT_TRUE(whole && std::holds_alternative<Candidate>(*whole));
  EXPECT_EQ(std::get<Candidate>(*whole).payload.session_id, "outer");

  auto restart = parse_event("nativeWebRtcRestart", Json::parse(R"({"data":{"sessionId":"r1"}})"));
  ASSERT_TRUE(restart && std::holds_alternative<Restart>(*restart));

  auto ended = parse_event("qvTandrySessionEnded",
                           Json::parse(R"({"data":{"sessionId":"s","peerId":"p","reason":"peer-disconnected"}})"));
  ASSERT_TRUE(ended && std::holds_alternative<SessionEnded>(*ended));
  EXPECT_EQ(std::get<SessionEnded>(*ended).payload.reason, "peer-disconnected");

  // The start result is read whole: its own "data" is a member of the record.
  Json start = {{"code", 0}, {"data", full_start_data()},
                {"session", {{"id", "s1"}, {"token", "t"}, {"socketId", "k"}, {"peerId", "p"}, {"offerer", true}}}};
  auto started = parse_event("qvTandryStartRemoteResult", start);
  ASSERT_TRUE(started && std::holds_alternative<StartRemoteResult>(*started));
  const auto& result = std::get<StartRemoteResult>(*started).payload;
  ASSERT_TRUE(result.data && result.session);
  EXPECT_EQ(result.data->desk_user_uuid, "ctl");
  EXPECT_EQ(result.session->id, "s1");

  // Nothing for unreadable payloads and names the host does not handle.
  Json short_data = start;
  short_data["data"].erase("videoContentHint");
  const std::pair<const char*, Json> dropped[] = {
      {"nativeWebRtcAnswer", Json::parse(R"({"data":null})")},
      {"nativeWebRtcAnswer", Json::parse(R"({"sessionId":null})")},
      {"qvTandryStartRemoteResult", short_data},
      {"qvTandryStartRemoteResult", Json::parse(R"({"code":"0"})")},
      {"qvTandrySessionEnded", Json::parse(R"({"sessionId":"s","peerId":"p"})")},
      {"NativeWebRtcAnswer", Json::parse(R"({"sessionId":"s"})")},
      {"nativeWebRtcOffer", Json::parse(R"({"sessionId":"s"})")},
      {"", Json::object()},
  };
  for (const auto& [name, payload] : dropped)
    EXPECT_FALSE(parse_event(name, payload).has_value()) << name << " " << payload.dump();
}

struct Queue {
  common::async::Unbounded<std::string> channel = common::async::unbounded_channel<std::string>();
  SignalingSender sender{channel.sender};
  std::optional<std::string> next() { return channel.receiver.try_recv(); }
};

TEST(SocketIoEmit, WritesCompactPacketsWithSortedMembersAndNulls) {
  Queue q;
  ASSERT_TRUE(socketio_client::emit(q.sender, "qvTandryUpdateUser", socketio_client::join_data("u-1", "p\"w\\")).ok());
  EXPECT_EQ(q.next().value_or(""),
            R"(42["qvTandryUpdateUser",{"data":{"deskUserPassword":"p\"w\\","deskUserUuid":"u-1","live_room_id":"u-1"},)"
            R"("request_id":null,"socket_id":null,"time":null,"user_info":null,"user_token":null}])");

  signaling::WebRtcSignalRelayData offer;
  offer.session_id = "s1";
  offer.session_token = "tok";
  offer.room_id = "room";
  offer.sender = "host";
  offer.receiver = "ctl";
  offer.sdp = signaling::session_description_value("offer", "v=0\r\n");
  ASSERT_TRUE(socketio_client::emit(q.sender, "nativeWebRtcOffer", offer).ok());
  EXPECT_EQ(q.next().value_or(""),
            R"(42["nativeWebRtcOffer",{"data":{"candidate":null,"isRemoteDesk":true,"maxBitrate":null,)"
            R"("maxFramerate":null,"receiver":"ctl","resolutionRatio":null,"roomId":"room",)"
            R"("sdp":{"sdp":"v=0\r\n","type":"offer"},"sender":"host","sessionId":"s1","sessionToken":"tok"},)"
            R"("request_id":null,"socket_id":null,"time":null,"user_info":null,"user_token":null}])");

  signaling::WebRtcSignalRelayData local;
  local.session_id = "s1";
  local.candidate = signaling::candidate_value("candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", std::nullopt,
                                               std::nullopt);
  ASSERT_TRUE(socketio_client::emit(q.sender, "nativeWebRtcCandidate", local).ok());
  const std::string packet = q.next().value_or("");
  EXPECT_NE(packet.find(R"("candidate":{"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host",)"
                        R"("sdpMLineIndex":null,"sdpMid":"0","usernameFragment":null})"),
            std::string::npos)
      << packet;
}

TEST(SocketIoEmit, FailsOnceTheConnectionIsOver) {
  Queue q;
  q.channel.receiver.close();
  auto sent = socketio_client::emit(q.sender, "qvTandryJoin", socketio_client::join_data("u", "p"));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(), "Socket.IO 发送通道已关闭");
  EXPECT_EQ(SignalingSender().send_text("x").error().message(), "Socket.IO 发送通道已关闭");
}

// A presence timetable driven by the test: each release lets one more tick come.
class HandTicks final : public socketio_client::PresenceTicks {
public:
  void release(int count = 1) {
    for (int i = 0; i < count; ++i) (void)ticks_.sender.send(0);
  }
  boost::asio::awaitable<void> tick() override { (void)co_await ticks_.receiver.recv(); }

private:
  common::async::Unbounded<int> ticks_ = common::async::unbounded_channel<int>();
};

TEST(SocketIoPresence, OneUpdatePerTickAfterTheFirstAndHeldUpTicksBackToBack) {
  EXPECT_EQ(socketio_client::ConnectionOptions{}.presence_period, 2000ms);
  const std::string update =
      R"(42["qvTandryUpdateUser",{"data":{"deskUserPassword":"p","deskUserUuid":"u","live_room_id":"u"},)"
      R"("request_id":null,"socket_id":null,"time":null,"user_info":null,"user_token":null}])";
  boost::asio::io_context io;
  Queue q;
  HandTicks ticks;
  auto presence = common::async::spawn_scoped(
      io.get_executor(), socketio_client::run_presence_updates("u", "p", q.sender, ticks), "presence");
  // Runs everything that is ready, then reads what was sent meanwhile.
  auto sent = [&] {
    io.restart();
    io.poll();
    std::vector<std::string> out;
    while (auto packet = q.next()) out.push_back(*packet);
    return out;
  };
  using Sent = std::vector<std::string>;
  EXPECT_EQ(sent(), Sent{});
  ticks.release();  // the first tick comes at the start: nothing is sent
  EXPECT_EQ(sent(), Sent{});
  ticks.release();
  EXPECT_EQ(sent(), Sent{update});
  ticks.release(2);  // two ticks fell due while the task was held up
  EXPECT_EQ(sent(), (Sent{update, update}));
  EXPECT_FALSE(presence.is_finished());

  // A failed emit ends the task.
  q.channel.receiver.close();
  ticks.release();
  sigtest::run(io, [&]() -> boost::asio::awaitable<void> {
    auto end = co_await presence.join_for(5s);
    EXPECT_TRUE(end.has_value() && end->ok());
  });
}

TEST(SocketIoSilence, TheDefaultLimitIsFortyFiveSecondsAndTheEndTextNamesTheLimit) {
  // The behaviour at a short limit: ConnectionTest.SilenceEndsTheRunAndAnyFrameRestartsTheLimit.
  EXPECT_EQ(socketio_client::ConnectionOptions{}.silence_limit, 45s);
  const std::pair<std::chrono::milliseconds, const char*> cases[] = {
      {45s, "WebSocket read timed out after 45s without traffic"},
      {400ms, "WebSocket read timed out after 400ms without traffic"},
      {1500ms, "WebSocket read timed out after 1500ms without traffic"},
  };
  for (const auto& [limit, text] : cases) EXPECT_EQ(socketio_client::silence_text(limit), text) << limit.count();
}

}  // namespace
