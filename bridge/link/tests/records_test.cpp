#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

#include "bridge/link/agent/records.hpp"
#include "bridge/link/gateway/records.hpp"
#include "bridge/link/identity/records.hpp"
#include "bridge/link/service_api/records.hpp"
#include "bridge/formats/tests/expect.hpp"

namespace bridge {
namespace {

using records_test::check_rows;
using records_test::error_of;
using records_test::Row;

constexpr std::string_view kRequestId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

std::string request(std::string_view command) {
  return std::string(R"({"requestId":")") + std::string(kRequestId) + R"(","command":)" + std::string(command) + "}";
}

common::json::Uuid uuid(std::string_view text) { return common::json::Uuid::parse(text).value(); }

TEST(GatewayRequest, ReadsEveryCommand) {
  const std::string id = std::string(kId);
  auto open = gateway::Request::deserialize(request(R"({"type":"open","id":")" + id + R"(","applicationId":"stream:desktop"})"));
  ASSERT_TRUE(open.ok()) << open.error().message();
  EXPECT_EQ(open->request_id, uuid(kRequestId));
  EXPECT_EQ(std::get<gateway::Open>(open->command), (gateway::Open{uuid(kId), "stream:desktop"}));

  // The tag may come last; the array form of the request and of the command read alike.
  auto late = gateway::Request::deserialize(request(R"({"id":")" + id + R"(","applicationId":"stream:desktop","type":"open"})"));
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(*late, *open);
  auto arrays = gateway::Request::deserialize("[\"" + std::string(kRequestId) + R"(",["open",")" + id + R"(","stream:desktop"]])");
  ASSERT_TRUE(arrays.ok()) << arrays.error().message();
  EXPECT_EQ(*arrays, *open);

  auto discover = gateway::Command::deserialize(R"({"type":"discover","refresh":true})");
  ASSERT_TRUE(discover.ok());
  EXPECT_TRUE(std::get<gateway::Discover>(*discover).refresh);

  auto input = gateway::Command::deserialize(R"({"type":"input","id":")" + id +
                                             R"(","applicationId":"a","command":{"type":"resize-window","width":640}})");
  ASSERT_TRUE(input.ok());
  EXPECT_EQ(common::json::write(std::get<gateway::Input>(*input).command), R"({"type":"resize-window","width":640})");
  auto null_input = gateway::Command::deserialize(R"({"type":"input","id":")" + id + R"(","applicationId":"a","command":null})");
  ASSERT_TRUE(null_input.ok());
  EXPECT_TRUE(std::get<gateway::Input>(*null_input).command.is_null());

  auto folder = gateway::Command::deserialize(R"({"type":"open-workspace-folder","id":")" + id +
                                              R"(","applicationId":"a","space":"team","path":"docs/q1"})");
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(std::get<gateway::OpenWorkspaceFolder>(*folder).space, gateway::Space::team);
  EXPECT_EQ(std::get<gateway::OpenWorkspaceFolder>(*folder).path, "docs/q1");

  auto offer = gateway::Command::deserialize(
      R"({"type":"dom-offer","id":")" + id + R"(","applicationId":"a","offer":"v=0","key":"k1",)"
      R"("iceServers":[{"urls":["stun:127.0.0.1:3478"]},{"urls":["turn:127.0.0.1"],"username":"u","credential":"c"},[["turn:h"],"u2"]]})");
  ASSERT_TRUE(offer.ok()) << offer.error().message();
  const auto& dom = std::get<gateway::DomOffer>(*offer);
  EXPECT_EQ(dom.key.reveal(), "k1");
  ASSERT_EQ(dom.ice_servers.size(), 3u);
  EXPECT_EQ(dom.ice_servers[0], (gateway::IceServer{{"stun:127.0.0.1:3478"}, {}, {}}));
  EXPECT_EQ(dom.ice_servers[1], (gateway::IceServer{{"turn:127.0.0.1"}, "u", members::Secret("c")}));
  EXPECT_EQ(dom.ice_servers[2], (gateway::IceServer{{"turn:h"}, "u2", {}}));

  for (std::string_view text : {R"({"type":"paired"})", R"({"type":"paired","since":[1,{"x":null}]})", R"(["paired"])"}) {
    auto paired = gateway::Command::deserialize(text);
    ASSERT_TRUE(paired.ok()) << text;
    EXPECT_TRUE(std::holds_alternative<gateway::Paired>(*paired));
  }
}

TEST(GatewayRequest, RefusalsCarryTheExactSentence) {
  const std::string id = std::string(kId);
  check_rows(
      {
          {"", "EOF while parsing a value at line 1 column 0"},
          {request(R"({"type":"paired"})") + " \n", ""},
          {request(R"({"type":"paired"})") + " x", "trailing characters at line 1 column 82"},
          {R"({"requestId":")" + id + R"(","command":{"type":"paired"},"extra":1})",
           "unknown field `extra`, expected `requestId` or `command` at line 1 column 88"},
          {R"({"requestId":")" + id + R"("})", "missing field `command` at line 1 column 52"},
          {R"({"requestId":")" + id + R"(","requestId":")" + id + R"("})",
           "duplicate field `requestId` at line 1 column 64"},
          {R"({"requestId":"1234","command":{"type":"paired"}})",
           "UUID parsing failed: invalid length: found 4 at line 1 column 19"},
          {R"({"requestId":5,"command":{"type":"paired"}})",
           "invalid type: integer `5`, expected a formatted UUID string at line 1 column 14"},
          {R"([")" + id + R"("])", "invalid length 1, expected struct Request with 2 elements at line 1 column 40"},
          {R"("request")", "invalid type: string \"request\", expected struct Request at line 1 column 9"},
      },
      [](const std::string& text) { return gateway::Request::deserialize(text); });
}

TEST(GatewayCommand, RefusalsCarryTheExactSentence) {
  const std::string id = std::string(kId);
  const std::string open_members = R"("id":")" + id + R"(","applicationId":"a")";
  check_rows(
      {
          {R"({"id":1})", "missing field `type` at line 1 column 8"},
          {R"({"type":"close"})",
           "unknown variant `close`, expected one of `discover`, `open`, `input`, `detach`, `dom-offer`, "
           "`dom-close`, `open-workspace-folder`, `paired` at line 1 column 15"},
          {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
          {R"({"type":"paired","type":"paired"})", "duplicate field `type` at line 1 column 24"},
          {R"("open")", "invalid type: string \"open\", expected internally tagged enum Command at line 1 column 6"},
          {R"([])", "missing field `type` at line 1 column 2"},
          {R"(["paired",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 12"},
          {R"({"type":"open",)" + open_members + R"(,"mode":"dom"})",
           "unknown field `mode`, expected `id` or `applicationId` at line 1 column 92"},
          {R"({"type":"open","id":")" + id + R"("})", "missing field `applicationId` at line 1 column 59"},
          {R"(["open",")" + id + R"("])",
           "invalid length 1, expected struct variant Command::Open with 2 elements at line 1 column 47"},
          {R"({"type":"discover"})", "missing field `refresh` at line 1 column 19"},
          {R"({"type":"discover","refresh":1})", "invalid type: integer `1`, expected a boolean at line 1 column 31"},
          {R"(["discover"])", "invalid length 0, expected struct variant Command::Discover with 1 element at line 1 column 12"},
          {R"({"type":"open-workspace-folder",)" + open_members + R"(,"space":"Team","path":"p"})",
           "unknown variant `Team`, expected `personal` or `team` at line 1 column 122"},
          {R"({"type":"open-workspace-folder",)" + open_members + R"(,"space":null,"path":"p"})",
           "invalid type: null, expected string or map at line 1 column 120"},
          {R"({"type":"open-workspace-folder",)" + open_members + R"(,"space":{"team":null},"path":"p"})", ""},
          {R"({"type":"input",)" + open_members + R"(,"command":{},"x":0})",
           "unknown field `x`, expected one of `id`, `applicationId`, `command` at line 1 column 99"},
          {R"({"type":"dom-offer",)" + open_members + R"(,"offer":"o","key":"k","iceServers":[]})", ""},
          {R"({"type":"dom-offer",)" + open_members + R"(,"offer":"o","key":"k","iceServers":[{"urls":"stun:h"}]})",
           "invalid type: string \"stun:h\", expected a sequence at line 1 column 139"},
          {R"({"type":"dom-offer",)" + open_members + R"(,"offer":"o","key":"k","iceServers":[{"urls":[],"username":null}]})",
           "invalid type: null, expected a string at line 1 column 149"},
          {R"({"type":"dom-offer",)" + open_members + R"(,"offer":"o","key":"k","iceServers":[{"urls":[],"credential":null}]})",
           "invalid type: null, expected a string at line 1 column 151"},
          {R"({"type":"dom-offer",)" + open_members + R"(,"offer":"o","key":"k","iceServers":[{"urls":[],"realm":"r"}]})",
           "unknown field `realm`, expected one of `urls`, `username`, `credential` at line 1 column 145"},
          {R"({"type":"dom-offer",)" + open_members + R"(,"offer":"o","key":"k","iceServers":[[]]})",
           "invalid length 0, expected struct IceServer with 3 elements at line 1 column 124"},
          {R"({"type":"dom-offer",)" + open_members + R"(,"offer":"o","key":null,"iceServers":[]})",
           "invalid type: null, expected a string at line 1 column 123"},
      },
      [](const std::string& text) { return gateway::Command::deserialize(text); });
}

TEST(GatewayReply, WritesEachResultShapeInByteOrder) {
  // A request id given in upper case is answered in canonical form.
  auto upper = gateway::Request::deserialize(R"({"requestId":"0F8FAD5B-D9CB-469F-A165-70867728950E","command":{"type":"paired"}})");
  ASSERT_TRUE(upper.ok());
  const std::string id = std::string(kRequestId);

  EXPECT_EQ((gateway::Reply{upper->request_id, gateway::Reply::error("设备未就绪")}.to_json()),
            R"({"requestId":")" + id + R"(","result":{"error":"设备未就绪"}})");
  EXPECT_EQ((gateway::Reply{upper->request_id, gateway::Reply::messages(common::json::Value::array())}.to_json()),
            R"({"requestId":")" + id + R"(","result":{"messages":[]}})");

  common::json::Value messages = common::json::Value::array();
  messages.push_back(common::json::parse_json_value(R"({"type":"state","state":"connecting","message":"m"})").value());
  EXPECT_EQ((gateway::Reply{upper->request_id, gateway::Reply::messages(messages, true)}.to_json()),
            R"({"requestId":")" + id +
                R"(","result":{"messages":[{"message":"m","state":"connecting","type":"state"}],"openWorkspaceFolder":true}})");

  const std::vector<gateway::Candidate> candidates = {
      {"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", std::nullopt, std::nullopt, std::nullopt},
      {"candidate:2 1 udp 2122260223 127.0.0.1 50001 typ host", 0, "0", "uf"},
  };
  EXPECT_EQ((gateway::Reply{upper->request_id, gateway::Reply::answer("v=0\r\n", candidates)}.to_json()),
            R"({"requestId":")" + id + R"(","result":{"answer":"v=0\r\n","candidates":[)"
                R"({"candidate":"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host","sdpMLineIndex":null,"sdpMid":null,"usernameFragment":null},)"
                R"({"candidate":"candidate:2 1 udp 2122260223 127.0.0.1 50001 typ host","sdpMLineIndex":0,"sdpMid":"0","usernameFragment":"uf"}]}})");
  EXPECT_EQ((gateway::Reply{upper->request_id, gateway::Reply::answer("a", {})}.to_json()),
            R"({"requestId":")" + id + R"(","result":{"answer":"a","candidates":[]}})");
}

TEST(AgentGrant, ReadsAndRefuses) {
  auto grant = agent::Grant::deserialize(R"({"url":"wss://127.0.0.1:9/gw","ticket":"t0k","paired":true})");
  ASSERT_TRUE(grant.ok());
  EXPECT_EQ(*grant, (agent::Grant{"wss://127.0.0.1:9/gw", members::Secret("t0k"), true}));
  auto array = agent::Grant::deserialize(R"(["wss://h","t",false])");
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(*array, (agent::Grant{"wss://h", members::Secret("t"), false}));

  check_rows(
      {
          {R"({"url":"u","ticket":"t"})", "missing field `paired` at line 1 column 24"},
          {R"({"ticket":"t","paired":true})", "missing field `url` at line 1 column 28"},
          {R"({"url":"u","paired":true})", "missing field `ticket` at line 1 column 25"},
          {R"({"url":"u","ticket":null,"paired":true})", "invalid type: null, expected a string at line 1 column 24"},
          {R"({"url":"u","ticket":"t","paired":null})", "invalid type: null, expected a boolean at line 1 column 37"},
          {R"({"url":"u","ticket":"t","paired":true,"expires":1})",
           "unknown field `expires`, expected one of `url`, `ticket`, `paired` at line 1 column 48"},
          {R"(["u","t"])", "invalid length 2, expected struct Grant with 3 elements at line 1 column 9"},
          {R"(["u","t",true,1])", "trailing characters at line 1 column 15"},
      },
      [](const std::string& text) { return agent::Grant::deserialize(text); });

  EXPECT_EQ(agent::grant_request_body(uuid("7C9E6679-7425-40DE-944B-E07FC1F90AE7")),
            R"({"id":"7c9e6679-7425-40de-944b-e07fc1f90ae7"})");
}

TEST(ServiceApiDevices, ReadsResultsWhoseMembersMayBeLeftOutButNotNull) {
  auto empty = service_api::DeviceResult::deserialize("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->paired);
  EXPECT_FALSE(empty->device);
  EXPECT_FALSE(empty->devices);

  const std::string id = std::string(kId);
  auto full = service_api::DeviceResult::deserialize(R"({"paired":false,"device":{"id":")" + id +
                                                R"(","name":"pc"},"devices":[[")" + id + R"(","pc"]]})");
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(full->paired, false);
  EXPECT_EQ(full->device, (service_api::Device{uuid(kId), "pc"}));
  ASSERT_TRUE(full->devices);
  EXPECT_EQ(*full->devices, (std::vector<service_api::Device>{{uuid(kId), "pc"}}));

  auto short_array = service_api::DeviceResult::deserialize("[true]");
  ASSERT_TRUE(short_array.ok());
  EXPECT_EQ(short_array->paired, true);
  EXPECT_FALSE(short_array->device);

  check_rows(
      {
          {"[]", ""},
          {R"({"paired":null})", "invalid type: null, expected a boolean at line 1 column 14"},
          {R"({"device":null})", "invalid type: null, expected struct Device at line 1 column 14"},
          {R"({"devices":null})", "invalid type: null, expected a sequence at line 1 column 15"},
          {R"([true,null])", "invalid type: null, expected struct Device at line 1 column 10"},
          {R"({"ok":true})", "unknown field `ok`, expected one of `paired`, `device`, `devices` at line 1 column 6"},
          {R"({"paired":true,"paired":true})", "duplicate field `paired` at line 1 column 24"},
          {R"({"device":{"id":")" + id + R"("}})", "missing field `name` at line 1 column 55"},
          {R"({"device":{"id":")" + id + R"(","name":"n","os":"w"}})",
           "unknown field `os`, expected `id` or `name` at line 1 column 71"},
          {R"({"device":[")" + id + R"("]})", "invalid length 1, expected struct Device with 2 elements at line 1 column 50"},
      },
      [](const std::string& text) { return service_api::DeviceResult::deserialize(text); });
}

TEST(ServiceApiDevices, WritesEachRequestShapeInItsOrder) {
  const auto id = uuid("7C9E6679-7425-40DE-944B-E07FC1F90AE7");
  EXPECT_EQ(service_api::DeviceRequest::registration(id, "work \"pc\"", "0123456789abcdef").serialize(),
            R"({"type":"register","id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","name":"work \"pc\"","code":"0123456789abcdef"})");
  EXPECT_EQ(service_api::DeviceRequest::cloud_registration(id).serialize(),
            R"({"type":"register","id":"7c9e6679-7425-40de-944b-e07fc1f90ae7"})");
  EXPECT_EQ(service_api::DeviceRequest::unpairing(id).serialize(),
            R"({"type":"unpair","id":"7c9e6679-7425-40de-944b-e07fc1f90ae7"})");
}

TEST(Secrets, TravelInTheFormatsButNeverPrint) {
  const std::string id = std::string(kId);
  auto offer = gateway::Request::deserialize(
      request(R"({"type":"dom-offer","id":")" + id + R"(","applicationId":"a","offer":"o","key":"KEY-BYTES-1",)"
              R"("iceServers":[{"urls":["turn:h"],"username":"u","credential":"CRED-BYTES-2"}]})"));
  ASSERT_TRUE(offer.ok());
  auto grant = agent::Grant::deserialize(R"({"url":"wss://h","ticket":"TICKET-BYTES-3","paired":false})");
  ASSERT_TRUE(grant.ok());
  EXPECT_EQ(grant->ticket.reveal(), "TICKET-BYTES-3");

  std::ostringstream printed;
  printed << *offer << ' ' << *grant << ' ' << std::get<gateway::DomOffer>(offer->command).key << ' '
          << std::get<gateway::DomOffer>(offer->command).ice_servers[0];
  printed << ' ' << std::get<gateway::DomOffer>(offer->command);
  const std::string text = printed.str() + fmt::format(" {}", grant->ticket);
  for (std::string_view secret : {"KEY-BYTES-1", "CRED-BYTES-2", "TICKET-BYTES-3"}) EXPECT_EQ(text.find(secret), std::string::npos);
  EXPECT_EQ(text,
            R"({"requestId":")" + std::string(kRequestId) + R"(","command":{"type":"dom-offer","id":")" + id +
                R"(","applicationId":"a","offer":"o","key":"<redacted>","iceServers":[{"urls":["turn:h"],"username":"u","credential":"<redacted>"}]}})"
                R"( {"url":"wss://h","ticket":"<redacted>","paired":false} <redacted> {"urls":["turn:h"],"username":"u","credential":"<redacted>"})"
                R"( {"id":")" + id + R"(","applicationId":"a","offer":"o","key":"<redacted>","iceServers":[{"urls":["turn:h"],"username":"u","credential":"<redacted>"}]})"
                R"( <redacted>)");
}

TEST(ServiceLinkRecords, EveryMemberIsRequiredAndNeverNull) {
  using records_test::check_members;
  const std::string id = R"(")" + std::string(kId) + R"(")";
  const auto request_reader = [](const std::string& t) { return gateway::Request::deserialize(t); };
  check_members(request(R"({"type":"paired"})"), {"requestId", "command"}, {"requestId", "command"}, request_reader);

  const auto command = [](const std::string& t) { return gateway::Command::deserialize(t); };
  check_members(R"({"type":"discover","refresh":false})", {"type", "refresh"}, {"type", "refresh"}, command);
  for (std::string_view tag : {"open", "detach", "dom-close"})
    check_members(R"({"type":")" + std::string(tag) + R"(","id":)" + id + R"(,"applicationId":"a"})",
                  {"type", "id", "applicationId"}, {"type", "id", "applicationId"}, command);
  check_members(R"({"type":"input","id":)" + id + R"(,"applicationId":"a","command":{}})",
                {"type", "id", "applicationId", "command"}, {"type", "id", "applicationId"}, command);
  check_members(R"({"type":"dom-offer","id":)" + id + R"(,"applicationId":"a","offer":"o","key":"k","iceServers":[]})",
                {"type", "id", "applicationId", "offer", "key", "iceServers"},
                {"type", "id", "applicationId", "offer", "key", "iceServers"}, command);
  check_members(R"({"type":"open-workspace-folder","id":)" + id + R"(,"applicationId":"a","space":"personal","path":"p"})",
                {"type", "id", "applicationId", "space", "path"}, {"type", "id", "applicationId", "space", "path"},
                command);
  check_members(R"({"urls":["turn:h"],"username":"u","credential":"c"})", {"urls"}, {"urls", "username", "credential"},
                [](const std::string& t) { return common::json::from_text<gateway::IceServer>(t); });

  check_members(R"({"url":"u","ticket":"t","paired":true})", {"url", "ticket", "paired"}, {"url", "ticket", "paired"},
                [](const std::string& t) { return agent::Grant::deserialize(t); });
  check_members(R"({"paired":true,"device":{"id":)" + id + R"(,"name":"n"},"devices":[]})", {},
                {"paired", "device", "devices"}, [](const std::string& t) { return service_api::DeviceResult::deserialize(t); });
  check_members(R"({"id":)" + id + R"(,"name":"n"})", {"id", "name"}, {"id", "name"},
                [](const std::string& t) { return service_api::Device::deserialize(t); });
}

constexpr std::string_view kSecret = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

TEST(DeviceIdentity, WritesAndReadsBackTheFileBytes) {
  const identity::Identity id{common::json::Uuid::parse("{3F2B8C1E-5D4A-4E6B-9A7C-2D1E0F3B4A59}").value(),
                              members::Secret(std::string(kSecret)), "https://ov.example.test", "工作站 \"7\""};
  const std::string bytes = id.serialize();
  EXPECT_EQ(bytes, R"({"id":"3f2b8c1e-5d4a-4e6b-9a7c-2d1e0f3b4a59","secret":")" + std::string(kSecret) +
                       R"(","server":"https://ov.example.test","name":"工作站 \"7\""})");
  auto back = identity::Identity::from_json(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, id);

  std::ostringstream printed;
  printed << id;
  EXPECT_EQ(printed.str(), R"({"id":"3f2b8c1e-5d4a-4e6b-9a7c-2d1e0f3b4a59","secret":"<redacted>","server":"https://ov.example.test","name":"工作站 \"7\""})");
}

TEST(DeviceIdentity, RefusesAnyOtherShape) {
  const std::string id = R"("id":"3f2b8c1e-5d4a-4e6b-9a7c-2d1e0f3b4a59")";
  check_rows(
      {
          // Content rules (length, case of the secret) belong to the identity's users.
          {"{" + id + R"(,"secret":"ABC","server":"s","name":"n"})" + "\n", ""},
          {R"(["3f2b8c1e5d4a4e6b9a7c2d1e0f3b4a59","s","v","n"])", ""},
          {"{" + id + R"(,"secret":"s","server":"s","name":"n","version":1})",
           "unknown field `version`, expected one of `id`, `secret`, `server`, `name` at line 1 column 92"},
          {R"({"id":"1234","secret":"s","server":"s","name":"n"})",
           "UUID parsing failed: invalid length: found 4 at line 1 column 12"},
          {"{" + id + R"(,"secret":"s","server":"s"})", "missing field `name` at line 1 column 71"},
          {"{" + id + R"(,"secret":null,"server":"s","name":"n"})", "invalid type: null, expected a string at line 1 column 58"},
          {"{" + id + R"(,"id":"x"})", "duplicate field `id` at line 1 column 50"},
          {R"(["3f2b8c1e5d4a4e6b9a7c2d1e0f3b4a59","s","v"])",
           "invalid length 3, expected struct Identity with 4 elements at line 1 column 44"},
          {"{" + id + R"(,"secret":"s","server":"s","name":"n"}x)", "trailing characters at line 1 column 83"},
      },
      [](const std::string& text) { return identity::Identity::from_json(text); });
}

TEST(DeviceIdentityRecord, EveryMemberIsRequiredAndNeverNull) {
  using records_test::check_members;
  const std::vector<std::string> four = {"id", "secret", "server", "name"};
  check_members(R"({"id":"3f2b8c1e-5d4a-4e6b-9a7c-2d1e0f3b4a59","secret":"s","server":"v","name":"n"})", four, four,
                [](const std::string& t) { return identity::Identity::from_json(t); });
}

}  // namespace
}  // namespace bridge
