#include <gtest/gtest.h>

#include "bridge/link/agent/grant.hpp"
#include "bridge/link/service_api/exchange.hpp"
#include "bridge/link/tests/doubles.hpp"
#include "bridge/link/tests/standin.hpp"
#include "common/core/random.hpp"

namespace bridge {
namespace {

using namespace link_test;
using common::json::Uuid;

Value parse(const std::string& text) { return common::json::parse_json_value(text).value(); }

class BridgeLinkApi : public ::testing::Test {
protected:
  BridgeLinkApi() {
    device_.id = Uuid::parse(common::random::uuid_v4()).value();
    device_.secret = members::Secret(common::random::hex(32));
    device_.server = service_.server();
    device_.name = "pc";
  }
  service_api::ApiClient client(std::optional<std::chrono::milliseconds> timeout = {}) {
    auto api = service_api::devices_api(service_.server(), device_.secret.reveal()).value();
    if (timeout) {
      common::net::HttpClientOptions o;
      o.timeout = *timeout;
      api.client = common::net::HttpClient::create(o).value();
    }
    return api;
  }
  // Scripts one answer of the device endpoint and sends a registration.
  common::Result<service_api::DeviceResult> exchange(Value response, std::optional<std::chrono::milliseconds> timeout = {}) {
    Value responses = Value::array();
    responses.push_back(std::move(response));
    return run(io_, [&]() -> asio::awaitable<common::Result<service_api::DeviceResult>> {
      co_await service_.script("POST", "/api/cli/v1/devices", responses);
      co_return co_await service_api::read_json(client(timeout),
                                           service_api::DeviceRequest::registration(device_.id, "pc", "0123456789abcdef"));
    }());
  }
  common::Result<agent::Grant> grant(std::optional<Value> response) {
    Value responses = Value::array();
    if (response) responses.push_back(std::move(*response));
    return run(io_, [&]() -> asio::awaitable<common::Result<agent::Grant>> {
      if (!responses.empty()) co_await service_.script("POST", "/api/bridge/v1/gateway", responses);
      co_return co_await agent::fetch_grant(device_);
    }());
  }

  asio::io_context io_;
  StandIn service_;
  identity::Identity device_;
};

std::string status_text(std::string_view text, unsigned status) {
  return std::string(text) + "（HTTP " + std::to_string(status) + "）";
}

TEST_F(BridgeLinkApi, EveryFailureIsOneSentence) {
  const Value json_type = parse(R"({"content-type":"application/json"})");
  std::string exact(service_api::kReplyLimit, ' ');
  exact.replace(0, 15, R"({"paired":true})");
  const std::pair<Value, std::string> cases[] = {
      {parse(R"({"status":302,"headers":{"location":"/elsewhere"}})"), status_text(service_api::kRedirected, 302)},
      {parse(R"({"status":401})"), status_text(service_api::kAuthRefused, 401)},
      {parse(R"({"status":403})"), status_text(service_api::kAuthRefused, 403)},
      {parse(R"({"status":404})"), status_text(service_api::kNoDeviceApi, 404)},
      {parse(R"({"status":405})"), status_text(service_api::kNoDeviceApi, 405)},
      {parse(R"({"status":429})"), status_text(service_api::kTooManyRequests, 429)},
      {parse(R"({"status":503})"), status_text(service_api::kUnavailable, 503)},
      {parse(R"({"status":418})"), status_text(service_api::kNotAccepted, 418)},
      {parse(R"({"status":200,"body":"{\"paired\":true}"})"), std::string(service_api::kNotJson)},
      {parse(R"({"status":200,"headers":{"content-type":"text/html"},"body":"{}"})"), std::string(service_api::kNotJson)},
      {parse(R"({"status":200,"headers":{"content-type":"application/jsonx; charset=utf-8"},"body":"{}"})"),
       std::string(service_api::kNotJson)},
      {Value{{"status", 200}, {"headers", json_type}, {"body", exact + " "}}, std::string(service_api::kTooLarge)},
      {Value{{"status", 200}, {"headers", json_type}, {"body", "[1]"}}, std::string(service_api::kDecodeFailed)},
      {Value{{"status", 200}, {"headers", json_type}, {"body", R"({"paired":true} x)"}},
       std::string(service_api::kDecodeFailed)},
      {Value{{"status", 200}, {"headers", json_type}, {"body", R"({"paired":null})"}},
       std::string(service_api::kDecodeFailed)},
      {parse(R"({"destroy":true})"), std::string(service_api::kConnectFailed)},
  };
  for (const auto& [response, text] : cases) {
    SCOPED_TRACE(common::json::write(response).substr(0, 120));
    auto r = exchange(response);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), text);
    EXPECT_TRUE(r.error().causes().empty());
  }
  // The redirect was not followed.
  auto elsewhere = run(io_, service_.control("GET", "/control/requests?path=/elsewhere"));
  EXPECT_TRUE(elsewhere.empty());

  // The limit itself passes; upper-case JSON with a parameter is JSON.
  auto ok = exchange(Value{{"status", 200}, {"headers", parse(R"({"content-type":"APPLICATION/JSON; charset=utf-8"})")},
                           {"body", exact}});
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->paired, true);
}

TEST_F(BridgeLinkApi, SilenceAndCutBodiesRunOutOfTime) {
  auto head_late = exchange(parse(R"({"delayMs":3000,"status":200})"), std::chrono::milliseconds(400));
  ASSERT_FALSE(head_late.ok());
  EXPECT_EQ(head_late.error().message(), service_api::kConnectFailed);
  auto cut = exchange(parse(R"({"status":200,"headers":{"content-type":"application/json","content-length":"100"},"body":"{\"pa"})"),
                      std::chrono::milliseconds(400));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), service_api::kReadFailed);
}

TEST_F(BridgeLinkApi, RegisterUnpairAndGrant) {
  auto refused = grant(std::nullopt);  // unknown device
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), agent::kGrantRefused);

  auto registered = run(io_, service_api::read_json(client(), service_api::DeviceRequest::registration(device_.id, "pc", "00ff00ff00ff00ff")));
  ASSERT_TRUE(registered.ok()) << registered.error().message();
  EXPECT_EQ(registered->paired, false);
  auto sent = run(io_, service_.control("GET", "/control/requests?path=/api/cli/v1/devices"));
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["headers"]["authorization"], "Bearer " + device_.secret.reveal());
  EXPECT_EQ(sent.back()["headers"]["content-type"], "application/json");
  EXPECT_EQ(sent.back()["body"], R"({"type":"register","id":")" + device_.id.to_string() +
                                     R"(","name":"pc","code":"00ff00ff00ff00ff"})");

  auto good = grant(std::nullopt);
  ASSERT_TRUE(good.ok()) << good.error().chain();
  EXPECT_TRUE(good->url.starts_with("wss://localhost:"));
  auto asked = run(io_, service_.control("GET", "/control/requests?path=/api/bridge/v1/gateway"));
  EXPECT_EQ(asked.back()["body"], R"({"id":")" + device_.id.to_string() + R"("})");

  for (const char* url : {"ws://localhost:1/x", "https://localhost:1/x"}) {
    auto plain = grant(Value{{"status", 200}, {"body", Value{{"url", url}, {"ticket", "t"}, {"paired", false}}}});
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error().message(), agent::kNeedsWss);
  }
  auto forbidden = grant(parse(R"({"status":403})"));
  ASSERT_FALSE(forbidden.ok());
  EXPECT_EQ(forbidden.error().message(), agent::kGrantRefused);
  auto big = grant(Value{{"status", 200}, {"body", std::string(service_api::kReplyLimit + 1, ' ')}});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), common::net::kHttpBodyTooLarge);

  auto unpaired = run(io_, service_api::read_json(client(), service_api::DeviceRequest::unpairing(device_.id)));
  ASSERT_TRUE(unpaired.ok()) << unpaired.error().message();
  EXPECT_EQ(unpaired->paired, false);
}

}  // namespace
}  // namespace bridge
