#include <gtest/gtest.h>

#include "host/formats/service_api.hpp"
#include "host/formats/tests/json_text.hpp"

namespace {

using namespace service_api;
using host_formats_test::outcome;
using Create = ApiResponse<DeskUserCredentials>;
using Ice = ApiResponse<IceServersResponseData>;

TEST(ServiceApi, CreateAnswerOutcomes) {
  struct Case {
    std::string text;
    std::string outcome;
  } cases[] = {
      {R"({"code":200,"message":"ok","data":{"uuid":"u","password":"p"}})", "ok"},
      {R"({"data":{"password":"p","x":[1],"uuid":"u"},"extra":[true],"message":"ok","code":200,"more":{"a":1}})", "ok"},
      {"{\"code\":200,\"message\":\"ok\",\"data\":{\"uuid\":\"u\",\"password\":\"p\"}}\n", "ok"},
      {R"([200,["u","p"],"ok"])", "ok"},
      {R"({"code":-1,"message":"","data":{"uuid":"u","password":"p"}})", "ok"},
      {R"({"code":200,"data":{"uuid":"u","password":"p"}})", "missing field `message` at line 1 column 47"},
      {R"({"code":200,"message":null,"data":{"uuid":"u","password":"p"}})",
       "invalid type: null, expected a string at line 1 column 26"},
      {R"({"code":500,"message":"no","data":null})",
       "invalid type: null, expected struct DeskUserCredentials at line 1 column 38"},
      {R"({"message":"ok","data":{"uuid":"u","password":"p"}})", "missing field `code` at line 1 column 51"},
      {R"({"code":"200","message":"ok","data":{"uuid":"u","password":"p"}})",
       "invalid type: string \"200\", expected i32 at line 1 column 13"},
      {R"({"code":200.0,"message":"ok","data":{"uuid":"u","password":"p"}})",
       "invalid type: floating point `200.0`, expected i32 at line 1 column 13"},
      {R"({"code":2e2,"message":"ok","data":{"uuid":"u","password":"p"}})",
       "invalid type: floating point `200.0`, expected i32 at line 1 column 11"},
      {R"({"code":2147483648,"message":"ok","data":{"uuid":"u","password":"p"}})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 18"},
      {R"({"code":200,"code":200,"message":"ok","data":{"uuid":"u","password":"p"}})",
       "duplicate field `code` at line 1 column 19"},
      {R"({"code":200,"message":"ok","data":{"uuid":"u","password":"p"}}{})", "trailing characters at line 1 column 63"},
      {R"({"code":200,"message":"ok","data":{"uuid":"u"}})", "missing field `password` at line 1 column 46"},
      {R"([200,["u"],"ok"])", "invalid length 1, expected struct DeskUserCredentials with 2 elements at line 1 column 10"},
      {R"([200,["u","p"]])", "invalid length 2, expected struct ApiResponse with 3 elements at line 1 column 15"},
      {R"([200,["u","p"],"ok",1])", "trailing characters at line 1 column 21"},
      {R"([200,["u","p"],"ok",])", "trailing comma at line 1 column 21"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"code":200,)", "EOF while parsing a value at line 1 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(Create::from_json(c.text)), c.outcome) << c.text;

  auto r = Create::from_json(R"([200,["u","p\"w"],"ok"])");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->code, 200);
  EXPECT_EQ(r->message, "ok");
  EXPECT_EQ(r->data.uuid, "u");
  EXPECT_EQ(r->data.password, "p\"w");
}

TEST(ServiceApi, NestingLimit) {
  const auto nested = [](int levels) {
    return R"({"code":0,"message":"","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') +
           R"(,"data":{"uuid":"u","password":"p"}})";
  };
  EXPECT_EQ(outcome(Create::from_json(nested(127))), "ok");
  EXPECT_TRUE(outcome(Create::from_json(nested(128))).starts_with("recursion limit exceeded at line 1 column "));
}

TEST(ServiceApi, IceAnswerOutcomes) {
  const auto ice = [](const std::string& data) { return R"({"code":0,"message":"","data":)" + data + "}"; };
  struct Case {
    std::string data;
    std::string outcome;  // without the position
  } cases[] = {
      {R"({"iceServers":[]})", "ok"},
      {R"({"iceServers":[],"expiresAt":null,"refreshAfter":null})", "ok"},
      {R"({"iceServers":[],"expiresAt":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"iceServers":[],"expiresAt":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"expiresAt":1})", "missing field `iceServers`"},
      {R"({"iceServers":[{"username":"u"}]})", "missing field `urls`"},
      {R"({"iceServers":null})", "invalid type: null, expected a sequence"},
      {R"({"iceServers":[{"urls":null},{"urls":7},{"urls":{"a":1}},{"urls":["turn:a",3]}]})", "ok"},
      {R"({"iceServers":[{"urls":"stun:x","username":null,"credential":5}]})",
       "invalid type: integer `5`, expected a string"},
      {R"([[],1,2])", "ok"},
      {R"([[],1])", "invalid length 2, expected struct IceServersResponseData with 3 elements"},
      {R"({"iceServers":[["stun:x",null]]})", "invalid length 2, expected struct IceServerConfig with 3 elements"},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(Ice::from_json(ice(c.data)));
    if (c.outcome == "ok") {
      EXPECT_EQ(got, "ok") << c.data;
    } else {
      EXPECT_TRUE(got.starts_with(c.outcome + " at line 1 column ")) << c.data << "\n  got: " << got;
    }
  }

  auto r = Ice::from_json(ice(
      R"({"iceServers":[{"urls":["turn:a",3,1.5]},{"urls":"stun:b","username":null,"credential":"c"}],"expiresAt":18446744073709551615,"refreshAfter":0})"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->data.ice_servers.size(), 2u);
  EXPECT_EQ(r->data.ice_servers[0].urls, host_formats_test::parse(R"(["turn:a",3,1.5])"));
  EXPECT_TRUE(r->data.ice_servers[0].urls[1].is_number_integer());
  EXPECT_EQ(r->data.ice_servers[1].urls, "stun:b");
  EXPECT_FALSE(r->data.ice_servers[1].username);
  EXPECT_EQ(r->data.ice_servers[1].credential, "c");
  EXPECT_EQ(r->data.expires_at, 18446744073709551615ull);
  EXPECT_EQ(r->data.refresh_after, 0u);

  auto empty = Ice::from_json(ice(R"({"iceServers":[]})"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->data.ice_servers.empty());
  EXPECT_FALSE(empty->data.expires_at || empty->data.refresh_after);
}

TEST(ServiceApi, LoginBody) {
  EXPECT_EQ(DeskUserCredentials::serialize({"4f0c-1", "secret"}), R"({"uuid":"4f0c-1","password":"secret"})");
  EXPECT_EQ(DeskUserCredentials::serialize({"ü", "a\"b\\c\x01\t"}), R"({"uuid":"ü","password":"a\"b\\c\u0001\t"})");
}

}  // namespace
