#include <gtest/gtest.h>

#include "host/formats/signaling.hpp"
#include "host/formats/tests/json_text.hpp"

namespace {

using namespace signaling;
using host_formats_test::outcome;
using host_formats_test::parse;

const char* kData =
    R"({"sender":"s","receiver":"r","roomId":"room","deskUserUuid":"d","remoteDeskUserUuid":"rd",)"
    R"("maxBitrate":6000,"maxFramerate":30,"resolutionRatio":1440.5,"audioContentHint":"music","videoContentHint":"text"})";
const char* kGrant = R"({"id":"i","token":"t","socketId":"so","peerId":"p","offerer":true})";

std::string with(const char* base, const std::string& member_text) {
  std::string s(base);
  return s.substr(0, s.size() - 1) + "," + member_text + "}";
}

TEST(SignalingRead, StartRemoteResultOutcomes) {
  struct Case {
    std::string json;
    std::string outcome;
  } cases[] = {
      {R"({"code":0})", "ok"},
      {R"({"code":0,"data":null,"session":null,"msg":null,"message":null})", "ok"},
      {R"({"code":-2147483648,"extra":[1,2],"other":{"code":"x"}})", "ok"},
      {R"({"code":"0"})", "invalid type: string \"0\", expected i32"},
      {R"({"code":0.0})", "invalid type: floating point `0.0`, expected i32"},
      {R"({"code":1e2})", "invalid type: floating point `100.0`, expected i32"},
      {R"({"code":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"msg":"m"})", "missing field `code`"},
      {R"({"code":null})", "invalid type: null, expected i32"},
      {R"({"code":0,"msg":7})", "invalid type: integer `7`, expected a string"},
      {R"("x")", "invalid type: string \"x\", expected struct QvTandryStartRemoteResult"},
      {R"(true)", "invalid type: boolean `true`, expected struct QvTandryStartRemoteResult"},
      {R"([0,"m","mm",null,null])", "ok"},
      {R"([0,"m"])", "invalid length 2, expected struct QvTandryStartRemoteResult with 5 elements"},
      {R"([0,null,null,null,null,null])", "invalid length 6, expected fewer elements in array"},
      {std::string(R"({"code":0,"data":)") + kData + R"(,"session":)" + kGrant + "}", "ok"},
      {std::string(R"({"code":0,"data":{"sender":"s"}})"), "missing field `receiver`"},
      {R"({"code":0,"session":[]})", "invalid length 0, expected struct SignalingSessionGrant with 5 elements"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(QvTandryStartRemoteResult::from_value(parse(c.json))), c.outcome) << c.json;
}

TEST(SignalingRead, StartRemoteResultValues) {
  auto r = QvTandryStartRemoteResult::from_value(
      parse(std::string(R"({"code":7,"msg":"a","message":"b","data":)") + kData + R"(,"session":)" + kGrant + "}"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->code, 7);
  EXPECT_EQ(r->msg, "a");
  EXPECT_EQ(r->message, "b");
  ASSERT_TRUE(r->data && r->session);
  EXPECT_EQ(r->data->max_bitrate, 6000.0);
  EXPECT_EQ(r->data->max_framerate, 30u);
  EXPECT_EQ(r->data->resolution_ratio, 1440.5);
  EXPECT_EQ(r->data->remote_desk_user_uuid, "rd");
  EXPECT_EQ(r->data->video_content_hint, "text");
  EXPECT_EQ(r->session->socket_id, "so");
  EXPECT_TRUE(r->session->offerer);

  auto bare = QvTandryStartRemoteResult::from_value(parse(R"({"code":0})"));
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->msg || bare->message || bare->data || bare->session);
}

TEST(SignalingRead, StartRemoteResultDataOutcomes) {
  std::string no_hint(kData);
  no_hint = no_hint.substr(0, no_hint.find(",\"videoContentHint\"")) + "}";
  struct Case {
    std::string json;
    std::string outcome;
  } cases[] = {
      {kData, "ok"},
      {no_hint, "missing field `videoContentHint`"},
      // The parsed value keeps the last of a repeated member.
      {with(kData, R"("maxFramerate":30.5)"), "invalid type: floating point `30.5`, expected u32"},
      {with(kData, R"("maxFramerate":31)"), "ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(QvTandryStartRemoteResultData::from_value(parse(c.json))), c.outcome) << c.json;
  EXPECT_EQ(outcome(QvTandryStartRemoteResultData::from_value(parse(with(kData, R"("maxFramerate":-1)")))),
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(outcome(QvTandryStartRemoteResultData::from_value(parse(with(kData, R"("maxBitrate":"6000")")))),
            "invalid type: string \"6000\", expected f64");
}

TEST(SignalingRead, SessionGrantOutcomes) {
  struct Case {
    const char* json;
    std::string outcome;
  } cases[] = {
      {R"({"id":"i","token":"t","socketId":"s","peerId":"p","offerer":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"id":"i","token":"t","socketId":"s","offerer":false})", "missing field `peerId`"},
      {R"({"socketId":"s","peerId":"p","offerer":false})", "missing field `id`"},
      {R"(["i","t","s","p",true])", "ok"},
      {R"(["i","t","s","p"])", "invalid length 4, expected struct SignalingSessionGrant with 5 elements"},
      {R"(["i","t","s","p",true,1])", "invalid length 6, expected fewer elements in array"},
      {R"({"id":"i","token":"t","socketId":"s","peerId":"p","offerer":null})",
       "invalid type: null, expected a boolean"},
      {R"({"id":1,"token":"t","socketId":"s","peerId":"p","offerer":true})",
       "invalid type: integer `1`, expected a string"},
      {R"(null)", "invalid type: null, expected struct SignalingSessionGrant"},
      {R"(2.5)", "invalid type: floating point `2.5`, expected struct SignalingSessionGrant"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(SignalingSessionGrant::from_value(parse(c.json))), c.outcome) << c.json;
}

TEST(SignalingRead, SessionEndedOutcomes) {
  struct Case {
    const char* json;
    std::string outcome;
  } cases[] = {
      {R"({"sessionId":"s","peerId":"p","reason":"peer-disconnected","x":1})", "ok"},
      {R"({"sessionId":"s","peerId":"p"})", "missing field `reason`"},
      {R"({"sessionId":"s","peerId":"p","reason":null})", "invalid type: null, expected a string"},
      {R"(["s","p"])", "invalid length 2, expected struct QvTandrySessionEndedEvent with 3 elements"},
      {R"(["s","p","r"])", "ok"},
      {R"({})", "missing field `sessionId`"},
      {R"([])", "invalid length 0, expected struct QvTandrySessionEndedEvent with 3 elements"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(QvTandrySessionEndedEvent::from_value(parse(c.json))), c.outcome) << c.json;
  auto e = QvTandrySessionEndedEvent::from_value(parse(R"(["s","p","r"])"));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->session_id + e->peer_id + e->reason, "spr");
}

TEST(SignalingRead, RelayOutcomes) {
  struct Case {
    const char* json;
    std::string outcome;
  } cases[] = {
      {R"({"sessionId":null})", "invalid type: null, expected a string"},
      {R"({"isRemoteDesk":null})", "invalid type: null, expected a boolean"},
      {R"({"maxFramerate":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"maxFramerate":30.5})", "invalid type: floating point `30.5`, expected u32"},
      {R"({"maxFramerate":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"roomId":5})", "invalid type: integer `5`, expected a string"},
      {R"({"maxBitrate":true})", "invalid type: boolean `true`, expected f64"},
      {R"(["","",null,null,null,true,null,null,null,null,null,null])",
       "invalid length 12, expected fewer elements in array"},
      {R"("s")", "invalid type: string \"s\", expected struct WebRtcSignalRelayData"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(WebRtcSignalRelayData::from_value(parse(c.json))), c.outcome) << c.json;
}

TEST(SignalingRead, RelayDefaultsAndValues) {
  for (const char* json : {"{}", "[]"}) {
    auto r = WebRtcSignalRelayData::from_value(parse(json));
    ASSERT_TRUE(r.ok()) << json;
    EXPECT_EQ(r->session_id, "");
    EXPECT_EQ(r->session_token, "");
    EXPECT_TRUE(r->is_remote_desk);
    EXPECT_FALSE(r->room_id || r->sender || r->receiver || r->sdp || r->candidate || r->max_bitrate ||
                 r->max_framerate || r->resolution_ratio);
  }
  auto r = WebRtcSignalRelayData::from_value(parse(
      R"({"sessionId":"a","sessionId":"b","roomId":null,"sdp":"plain text","candidate":{"candidate":"c"},)"
      R"("maxBitrate":2000,"maxFramerate":0,"resolutionRatio":0.5,"isRemoteDesk":false})"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->session_id, "b");  // the last of a repeated member
  EXPECT_FALSE(r->room_id);
  EXPECT_EQ(r->sdp, Json("plain text"));
  EXPECT_EQ(r->candidate, parse(R"({"candidate":"c"})"));
  EXPECT_EQ(r->max_bitrate, 2000.0);
  EXPECT_EQ(r->max_framerate, 0u);
  EXPECT_EQ(r->resolution_ratio, 0.5);
  EXPECT_FALSE(r->is_remote_desk);

  auto positional = WebRtcSignalRelayData::from_value(parse(R"(["id","tok",null,"me"])"));
  ASSERT_TRUE(positional.ok());
  EXPECT_EQ(positional->session_token, "tok");
  EXPECT_EQ(positional->sender, "me");
  EXPECT_TRUE(positional->is_remote_desk);
}

TEST(SignalingRead, AnswerPayloadTakesTheDataMember) {
  auto answer = WebRtcSignalRelayData::from_value(
      event_record(parse(R"({"data":{"sessionId":"inner"},"sessionId":"outer"})")));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->session_id, "inner");
  auto whole = WebRtcSignalRelayData::from_value(event_record(parse(R"({"sessionId":"outer"})")));
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->session_id, "outer");
  EXPECT_EQ(outcome(WebRtcSignalRelayData::from_value(event_record(parse(R"({"data":null})")))),
            "invalid type: null, expected struct WebRtcSignalRelayData");
}

}  // namespace
