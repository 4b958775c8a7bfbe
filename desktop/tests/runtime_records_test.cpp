#include <gtest/gtest.h>

#include "desktop/runtime/records.hpp"

namespace {

using bridge::agent::BridgeStatus;
using bridge::agent::Pairing;
using bridge::agent::ServiceState;
using desktop::runtime::Preferences;
using desktop::runtime::Snapshot;

std::string error_of(const common::Result<Preferences>& r) { return r.ok() ? std::string() : r.error().message(); }

TEST(RuntimePreferences, WritesAndReadsTheSettingsFile) {
  const Preferences saved{"https://ov.example.test/"};
  EXPECT_EQ(saved.serialize(), R"({"server":"https://ov.example.test/"})");
  auto back = Preferences::deserialize(saved.serialize());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, saved);

  const std::pair<std::string, std::string> rows[] = {
      {" {\"server\":\"s\"}\r\n", ""},
      {R"(["s"])", ""},
      {"{}", "missing field `server` at line 1 column 2"},
      {R"({"server":null})", "invalid type: null, expected a string at line 1 column 14"},
      {R"({"server":"s","autostart":true})", "unknown field `autostart`, expected `server` at line 1 column 26"},
      {R"({"server":"s","server":"t"})", "duplicate field `server` at line 1 column 23"},
      {R"([])", "invalid length 0, expected struct Preferences with 1 element at line 1 column 2"},
      {R"(["s","t"])", "trailing characters at line 1 column 6"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [input, error] : rows) EXPECT_EQ(error_of(Preferences::deserialize(input)), error) << input;
}

Snapshot snapshot(BridgeStatus status) {
  return {"Orvella", "https://ov.example.test", "这台电脑", "0.1.10", true, std::move(status), false, true};
}

TEST(RuntimeSnapshot, WritesEveryMemberInOrderWithNullsForNone) {
  EXPECT_EQ(snapshot({}).to_json(),
            R"({"productName":"Orvella","server":"https://ov.example.test","name":"这台电脑","version":"0.1.10","autostart":true,)"
            R"("status":{"paired":false,"pairing":null,"connectionId":null,"service":"starting","error":null},"visible":false,"alwaysOnTop":true})");

  BridgeStatus busy;
  busy.pairing = Pairing{"0123456789abcdef", 9007199254740993ull};
  busy.connection_id = common::json::Uuid::parse("7C9E6679742540DE944BE07FC1F90AE7").value();
  busy.service = ServiceState::reconnecting;
  busy.error = "设备指令连接暂时不可用";
  EXPECT_EQ(busy.serialize(),
            R"({"paired":false,"pairing":{"code":"0123456789abcdef","expiresAt":9007199254740993},)"
            R"("connectionId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","service":"reconnecting","error":"设备指令连接暂时不可用"})");
  EXPECT_NE(snapshot(busy).to_json().find(R"("status":)" + busy.serialize() + R"(,"visible")"), std::string::npos);
}

}  // namespace
