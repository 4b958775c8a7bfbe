#include <gtest/gtest.h>

#include "host/formats/message_channel.hpp"
#include "host/formats/tests/json_text.hpp"

namespace {

using namespace message_channel;
using host_formats_test::compact;
using host_formats_test::outcome;
using host_formats_test::parse;

TEST(MessageChannelPacket, ReadOutcomes) {
  struct Case {
    std::string text;
    std::string outcome;
  } cases[] = {
      {R"({"msgType":"remoteControllerState"})", "ok"},
      {" \t\r\n{\"msgType\":\"a\",\"requestId\":null,\"data\":null,\"extra\":[{}]} \n", "ok"},
      {R"({"msgType":"a","requestId":7})", "invalid type: integer `7`, expected a string at line 1 column 28"},
      {R"({"requestId":"r"})", "missing field `msgType` at line 1 column 17"},
      {R"({"msgType":"a","msgType":"b"})", "duplicate field `msgType` at line 1 column 25"},
      {R"({"msgType":"a"}{"msgType":"b"})", "trailing characters at line 1 column 16"},
      {R"({"msgType":"a"} x)", "trailing characters at line 1 column 17"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"(["remoteControllerState","r7"])", "ok"},
      {R"(["a",null,{"x":1}])", "ok"},
      {R"(["remoteControllerState"])",
       "invalid length 1, expected struct MessageChannelPacket with 3 elements at line 1 column 25"},
      {R"(["a",null,null,null])", "trailing characters at line 1 column 16"},
      {R"("a")", "invalid type: string \"a\", expected struct MessageChannelPacket at line 1 column 3"},
      // Repeated members inside data are not the envelope's business.
      {R"({"msgType":"a","data":{"type":"x","type":"y"}})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(MessageChannelPacket::from_json(c.text)), c.outcome) << c.text;
}

TEST(MessageChannelPacket, ReadValues) {
  auto p = MessageChannelPacket::from_json(R"(["remoteControllerState","r7"])");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->msg_type, "remoteControllerState");
  EXPECT_EQ(p->request_id, "r7");
  EXPECT_TRUE(p->data.is_null());

  auto q = MessageChannelPacket::from_json(R"({"data":{"type":"x","type":"y"},"requestId":null,"msgType":"m"})");
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE(q->request_id);
  EXPECT_EQ(q->data, parse(R"({"type":"y"})"));
}

TEST(MessageChannelPacket, WriteGolden) {
  RemoteControllerStateResultData state{true, std::string(kHostPlatform), std::string(kHostVersion)};
  EXPECT_EQ(MessageChannelPacket::to_json(MessageChannelPacket::make("remoteControllerStateResult", {}, state)),
            R"({"msgType":"remoteControllerStateResult","data":{"hostPlatform":"windows","hostVersion":"0.4.7","supported":true}})");

  EXPECT_EQ(MessageChannelPacket::to_json(
                MessageChannelPacket::make("remoteInputResult", "r\"1", RemoteInputResultData{{}, false})),
            R"({"msgType":"remoteInputResult","requestId":"r\"1","data":{"inputBlocked":false}})");
  EXPECT_EQ(compact(to_value(RemoteInputResultData{"no window", true})), R"({"error":"no window","inputBlocked":true})");
  EXPECT_EQ(MessageChannelPacket::to_json({"x", std::nullopt, nullptr}), R"({"msgType":"x","data":null})");

  EXPECT_EQ(compact(to_value(RemoteTextSyncData{18446744073709551615ull, "é\n", true, false, true})),
            R"({"appendOnly":true,"isMultiLine":false,"isPassword":true,"seq":18446744073709551615,"text":"é\n"})");
  EXPECT_EQ(compact(to_value(RemoteClipboardSyncData{"\x01"})), R"({"text":"\u0001"})");
}

TEST(MessageChannelPacket, WindowAnswersGolden) {
  RemoteWindowSource bare{"screen:0:0", "Screen", {}, {}, "icon", {}, {}, {}};
  EXPECT_EQ(compact(to_value(RemoteWindowsResultData{bare, {}, {}})),
            R"({"source":{"appIcon":"icon","appName":"","id":"screen:0:0","name":"Screen","thumbnail":""}})");
  RemoteWindowSource full{"window:5:0", "Doc", "Editor", "data:thumb", "data:icon", "tnwin:e30",
                          WindowBounds{-10, -20, 800, 600}, "frame"};
  EXPECT_EQ(compact(to_value(RemoteWindowsResultData{full, {}, {}})),
            R"({"source":{"appIcon":"data:icon","appName":"Editor","bounds":{"height":600,"width":800,"x":-10,"y":-20},"boundsSource":"frame","id":"window:5:0","name":"Doc","resumeToken":"tnwin:e30","thumbnail":"data:thumb"}})");
  EXPECT_EQ(compact(to_value(RemoteWindowsResultData{{}, true, {}})), R"({"done":true})");
  EXPECT_EQ(compact(to_value(RemoteWindowsResultData{{}, {}, "x"})), R"({"error":"x"})");

  RemoteWindowSelectedData ok{true, "window:5:0", "Doc", "tnwin:e30", "paste-1", "windows", "0.4.7", {}};
  EXPECT_EQ(compact(to_value(ok)),
            R"({"hostPlatform":"windows","hostVersion":"0.4.7","id":"window:5:0","imagePasteSession":"paste-1","name":"Doc","pinned":true,"resumeToken":"tnwin:e30"})");
  RemoteWindowSelectedData failed{{}, {}, {}, {}, {}, "windows", "0.4.7", "gone"};
  EXPECT_EQ(compact(to_value(failed)), R"({"error":"gone","hostPlatform":"windows","hostVersion":"0.4.7"})");
  EXPECT_EQ(compact(to_value(RemoteControllerStateResultData{false, {}, {}})), R"({"supported":false})");
}

TEST(MessageChannelPayloads, BehaviorType) {
  struct Case {
    const char* json;
    const char* type;
  } cases[] = {
      {R"({"type":8})", "leftClick"},     {R"({"type":18})", "resumeInput"}, {R"({"type":0})", "mouseMove"},
      {R"({"type":19})", "keyboardReplace"}, {R"({"type":20})", "unknown"}, {R"({"type":-1})", "unknown"},
      {R"({"type":2.5})", "unknown"},     {R"({"type":8.0})", "unknown"},    {R"({"type":null})", ""},
      {R"({"type":true})", ""},           {R"({"type":[]})", ""},            {R"({"type":{}})", ""},
      {R"({})", ""},                      {R"({"type":"custom"})", "custom"},
      {R"({"type":"a","type":"keyboardType"})", "keyboardType"},
  };
  for (const auto& c : cases) {
    auto r = RemoteBehaviorData::from_value(parse(c.json));
    ASSERT_TRUE(r.ok()) << c.json;
    EXPECT_EQ(r->type, c.type) << c.json;
  }
}

TEST(MessageChannelPayloads, BehaviorOutcomes) {
  struct Case {
    const char* json;
    std::string outcome;
  } cases[] = {
      {R"({"amount":2.0})", "invalid type: floating point `2.0`, expected i32"},
      {R"({"amount":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"amount":-3})", "ok"},
      {R"({"syncSeq":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"key":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"key":["Control",17,null]})", "ok"},
      {R"({"x":"500"})", "invalid type: string \"500\", expected f64"},
      {R"({"enter":1})", "invalid type: integer `1`, expected a boolean"},
      {R"(["mouseMove",1,2])", "ok"},
      {R"(["t",null,null,null,null,null,null,null,null,null,null])", "invalid length 11, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct RemoteBehaviorData"},
      {R"(null)", "invalid type: null, expected struct RemoteBehaviorData"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(RemoteBehaviorData::from_value(parse(c.json))), c.outcome) << c.json;

  auto r = RemoteBehaviorData::from_value(
      parse(R"({"type":"keyboardType","x":500,"y":-1.5,"dx":0,"key":["a",1],"text":"hi","amount":-3,"enter":true,"syncSeq":18446744073709551615})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->x, 500.0);
  EXPECT_EQ(r->y, -1.5);
  EXPECT_EQ(r->dx, 0.0);
  EXPECT_FALSE(r->dy);
  ASSERT_TRUE(r->key);
  EXPECT_EQ(Json(*r->key), parse(R"(["a",1])"));
  EXPECT_EQ(r->text, "hi");
  EXPECT_EQ(r->amount, -3);
  EXPECT_EQ(r->enter, true);
  EXPECT_EQ(r->sync_seq, 18446744073709551615ull);
}

TEST(MessageChannelPayloads, ImagePaste) {
  struct Case {
    const char* json;
    std::string outcome;
    std::string id;
  } cases[] = {
      {R"({"sessionId":"s","id":"img"})", "ok", "img"},
      {R"({"sessionId":"s","id":42})", "ok", "42"},
      {R"({"sessionId":"s","id":-7})", "ok", "-7"},
      {R"({"sessionId":"s","id":2.5})", "ok", "2.5"},
      {R"({"sessionId":"s","id":null})", "ok", ""},
      {R"({"sessionId":"s","id":[1]})", "ok", ""},
      {R"({"sessionId":"s","id":false})", "ok", ""},
      {R"(["s",42])", "ok", "42"},
      {R"({"sessionId":"s"})", "missing field `id`", ""},
      {R"({"sessionId":5,"id":"x"})", "invalid type: integer `5`, expected a string", ""},
      {R"(["s"])", "invalid length 1, expected struct RemoteImagePasteRequestData with 2 elements", ""},
      {R"(["s",1,2])", "invalid length 3, expected fewer elements in array", ""},
  };
  for (const auto& c : cases) {
    auto r = RemoteImagePasteRequestData::from_value(parse(c.json));
    EXPECT_EQ(outcome(r), c.outcome) << c.json;
    if (r.ok()) {
      EXPECT_EQ(r->id, c.id) << c.json;
      EXPECT_EQ(r->session_id, "s");
    }
  }
}

TEST(MessageChannelPayloads, SelectionStateAndListing) {
  EXPECT_EQ(outcome(RemoteWindowSelectRequestData::from_value(parse(R"({"pin":null})"))),
            "invalid type: null, expected a boolean");
  auto sel = RemoteWindowSelectRequestData::from_value(parse(R"({"pin":true,"id":"window:1:0","mode":null})"));
  ASSERT_TRUE(sel.ok());
  EXPECT_TRUE(sel->pin);
  EXPECT_EQ(sel->id, "window:1:0");
  EXPECT_FALSE(sel->mode || sel->app || sel->resume_token);
  auto short_sel = RemoteWindowSelectRequestData::from_value(parse(R"([false,"x"])"));
  ASSERT_TRUE(short_sel.ok());
  EXPECT_EQ(short_sel->id, "x");
  EXPECT_EQ(outcome(RemoteWindowSelectRequestData::from_value(parse(R"([false,null,null,null,null,null])"))),
            "invalid length 6, expected fewer elements in array");
  EXPECT_EQ(outcome(RemoteWindowSelectRequestData::from_value(parse("7"))),
            "invalid type: integer `7`, expected struct RemoteWindowSelectRequestData");

  auto state = RemoteControllerStateData::from_value(parse(R"({"visible":true})"));
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state->visible);
  EXPECT_FALSE(state->video);
  EXPECT_EQ(outcome(RemoteControllerStateData::from_value(parse(R"({"video":null})"))),
            "invalid type: null, expected a boolean");
  EXPECT_TRUE(RemoteControllerStateData::from_value(parse("[]")).ok());

  auto list = RemoteWindowsRequestData::from_value(parse(R"({"previews":null})"));
  ASSERT_TRUE(list.ok());
  EXPECT_FALSE(list->previews);
  EXPECT_EQ(outcome(RemoteWindowsRequestData::from_value(parse(R"({"previews":"yes"})"))),
            "invalid type: string \"yes\", expected a boolean");
}

TEST(MessageChannelPayloads, ChangeMessages) {
  EXPECT_EQ(change_max_bitrate(parse(R"({"val":2000})")), 2000.0);
  EXPECT_EQ(change_max_bitrate(parse(R"({"maxBitrate":2.5})")), 2.5);
  EXPECT_EQ(change_max_bitrate(parse(R"({"val":"2000","maxBitrate":3})")), std::nullopt);
  EXPECT_EQ(change_max_bitrate(parse(R"([2000])")), std::nullopt);
  EXPECT_EQ(change_max_framerate(parse(R"({"val":30})")), 30u);
  EXPECT_EQ(change_max_framerate(parse(R"({"maxFramerate":18446744073709551615})")), 18446744073709551615ull);
  EXPECT_EQ(change_max_framerate(parse(R"({"val":"x","maxFramerate":30})")), std::nullopt);
  EXPECT_EQ(change_max_framerate(parse(R"({"val":30.0})")), std::nullopt);
  EXPECT_EQ(change_max_framerate(parse(R"({"val":-1})")), std::nullopt);
  EXPECT_EQ(change_max_framerate(parse(R"({"val":null,"maxFramerate":30})")), std::nullopt);
  EXPECT_EQ(change_resolution_ratio(parse(R"({"resolutionRatio":1080})")), 1080.0);
  EXPECT_EQ(change_resolution_ratio(parse(R"({})")), std::nullopt);
  EXPECT_EQ(change_resolution_ratio(parse("null")), std::nullopt);
}

}  // namespace
