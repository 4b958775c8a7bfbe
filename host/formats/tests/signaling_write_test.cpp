#include <gtest/gtest.h>

#include "host/formats/signaling.hpp"
#include "host/formats/tests/json_text.hpp"

namespace {

using namespace signaling;
using host_formats_test::compact;

TEST(SignalingWrite, PresencePacketGolden) {
  SignalingEnvelope<SignalingJoinData> env;
  env.data.desk_user_uuid = "u-1";
  env.data.desk_user_password = "p\"w";
  env.data.live_room_id = Json("u-1");
  const Json packet = Json::array({"qvTandryUpdateUser", env.to_value()});
  EXPECT_EQ("42" + compact(packet),
            R"(42["qvTandryUpdateUser",{"data":{"deskUserPassword":"p\"w","deskUserUuid":"u-1","live_room_id":"u-1"},"request_id":null,"socket_id":null,"time":null,"user_info":null,"user_token":null}])");
}

TEST(SignalingWrite, EnvelopeMembersWhenSet) {
  SignalingEnvelope<SignalingJoinData> env;
  env.request_id = "r";
  env.socket_id = "s";
  env.user_info = Json::object({{"b", 1}, {"a", Json::array({true})}});
  env.user_token = "t";
  env.time = 18446744073709551615ull;
  env.data.desk_user_uuid = "u";
  env.data.desk_user_password = "p";
  EXPECT_EQ(compact(env.to_value()),
            R"({"data":{"deskUserPassword":"p","deskUserUuid":"u","live_room_id":null},"request_id":"r","socket_id":"s","time":18446744073709551615,"user_info":{"a":[true],"b":1},"user_token":"t"})");
}

TEST(SignalingWrite, OfferAndCandidateGolden) {
  WebRtcSignalRelayData offer;
  offer.session_id = "sid";
  offer.session_token = "tok";
  offer.room_id = "room";
  offer.sender = "me";
  offer.receiver = "you";
  offer.sdp = session_description_value("offer", "v=0\r\n");
  SignalingEnvelope<WebRtcSignalRelayData> env{.data = offer};
  EXPECT_EQ("42" + compact(Json::array({"nativeWebRtcOffer", env.to_value()})),
            R"(42["nativeWebRtcOffer",{"data":{"candidate":null,"isRemoteDesk":true,"maxBitrate":null,"maxFramerate":null,"receiver":"you","resolutionRatio":null,"roomId":"room","sdp":{"sdp":"v=0\r\n","type":"offer"},"sender":"me","sessionId":"sid","sessionToken":"tok"},"request_id":null,"socket_id":null,"time":null,"user_info":null,"user_token":null}])");

  WebRtcSignalRelayData cand = offer;
  cand.sdp.reset();
  cand.candidate = candidate_value("candidate:1 1 udp 1 127.0.0.1 5000 typ host", "0", std::nullopt, std::nullopt);
  EXPECT_EQ(compact(to_value(cand)),
            R"({"candidate":{"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMLineIndex":null,"sdpMid":"0","usernameFragment":null},"isRemoteDesk":true,"maxBitrate":null,"maxFramerate":null,"receiver":"you","resolutionRatio":null,"roomId":"room","sdp":null,"sender":"me","sessionId":"sid","sessionToken":"tok"})");
  EXPECT_EQ(compact(candidate_value("c", std::nullopt, 65535, "uf")),
            R"({"candidate":"c","sdpMLineIndex":65535,"sdpMid":null,"usernameFragment":"uf"})");
}

TEST(SignalingWrite, RelayNumbers) {
  WebRtcSignalRelayData d;
  d.is_remote_desk = false;
  d.max_bitrate = 2000.0;
  d.max_framerate = 4294967295u;
  d.resolution_ratio = 0.5;
  EXPECT_EQ(compact(to_value(d)),
            R"({"candidate":null,"isRemoteDesk":false,"maxBitrate":2000.0,"maxFramerate":4294967295,"receiver":null,"resolutionRatio":0.5,"roomId":null,"sdp":null,"sender":null,"sessionId":"","sessionToken":""})");
  d.max_bitrate = std::numeric_limits<double>::quiet_NaN();
  d.resolution_ratio = std::numeric_limits<double>::infinity();
  const Json v = to_value(d);
  EXPECT_TRUE(v["maxBitrate"].is_null());
  EXPECT_TRUE(v["resolutionRatio"].is_null());
}

TEST(SignalingW3c, RemoteCandidate) {
  struct Case {
    const char* json;
    bool read;
    std::optional<std::string> mid;
    std::optional<std::uint16_t> index;
  } cases[] = {
      {R"({"candidate":"c","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"u"})", true, "0", 0},
      {R"({"candidate":"c","sdpMLineIndex":65535})", true, {}, 65535},
      // Above 16 bits the index names no m-line: absent, not cut to its low bits.
      {R"({"candidate":"c","sdpMLineIndex":65536})", true, {}, {}},
      {R"({"candidate":"c","sdpMLineIndex":18446744073709551615})", true, {}, {}},
      {R"({"candidate":"c","sdpMLineIndex":-1})", true, {}, {}},
      {R"({"candidate":"c","sdpMLineIndex":1.0})", true, {}, {}},
      {R"({"candidate":"c","sdpMLineIndex":"1","sdpMid":5})", true, {}, {}},
      {R"({"candidate":"c","sdpMid":null,"sdpMLineIndex":null})", true, {}, {}},
      {R"({"candidate":""})", false, {}, {}},
      {R"({"candidate":7})", false, {}, {}},
      {R"({"sdpMid":"0"})", false, {}, {}},
      {R"("candidate:1")", false, {}, {}},
  };
  for (const auto& c : cases) {
    const auto got = read_remote_candidate(Json::parse(c.json));
    ASSERT_EQ(got.has_value(), c.read) << c.json;
    if (!got) continue;
    EXPECT_EQ(got->candidate, "c");
    EXPECT_EQ(got->sdp_mid, c.mid) << c.json;
    EXPECT_EQ(got->sdp_mline_index, c.index) << c.json;
  }
}

TEST(SignalingW3c, SessionDescription) {
  for (const char* type : {"offer", "pranswer", "answer", "rollback", "Unspecified"}) {
    const auto d = read_session_description(Json{{"type", type}, {"sdp", "v=0"}});
    ASSERT_TRUE(d) << type;
    EXPECT_EQ(d->type, type);
    EXPECT_EQ(d->sdp, "v=0");
  }
  for (const char* json : {R"({"type":"Answer","sdp":"v=0"})", R"({"type":"answer"})",
                           R"({"sdp":"v=0"})", R"({"type":"answer","sdp":null})", R"("v=0")", "null"})
    EXPECT_FALSE(read_session_description(Json::parse(json))) << json;
}

TEST(SignalingW3c, EventRecordIsTheDataMemberWhenPresent) {
  EXPECT_EQ(event_record(Json::parse(R"({"data":{"sessionId":"in"},"sessionId":"out"})")),
            Json::parse(R"({"sessionId":"in"})"));
  EXPECT_EQ(event_record(Json::parse(R"({"data":null,"sessionId":"out"})")), Json());
  EXPECT_EQ(event_record(Json::parse(R"({"sessionId":"out"})")), Json::parse(R"({"sessionId":"out"})"));
  EXPECT_EQ(event_record(Json::parse(R"([{"data":1}])")), Json::parse(R"([{"data":1}])"));
}

}  // namespace
