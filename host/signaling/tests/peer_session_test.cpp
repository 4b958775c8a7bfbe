// The ICE-server request of a session start against the service stand-in, and the start's own
// refusals.
#include <gtest/gtest.h>

#include <algorithm>

#include "host/signaling/peer_session.hpp"
#include "host/signaling/tests/support.hpp"
#include "tests/support/eventually.hpp"

namespace {

using sigtest::Json;

std::vector<rtc::IceServer> fetch(sigtest::Service& service, const std::string& base, const Json& response,
                                  std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
  if (!response.is_null())
    service.post("/control/script", {{"method", "POST"}, {"path", "/webrtc/ice-servers"}, {"responses", {response}}});
  peer_session::SessionSettings settings;
  settings.default_stun_url = "stun:127.0.0.1:3478";
  settings.ice_request_timeout = timeout;
  auto client = common::net::HttpClient::create();
  EXPECT_TRUE(client.ok());
  std::vector<rtc::IceServer> out;
  boost::asio::io_context io;
  sigtest::run(io, [&]() -> boost::asio::awaitable<void> {
    out = co_await peer_session::fetch_ice_servers(base, "tok-1", *client, settings);
  });
  return out;
}

Json ok_body(Json servers, int code = 200) {
  return {{"status", 200},
          {"body", {{"code", code}, {"message", "m"}, {"data", {{"iceServers", servers}, {"expiresAt", nullptr}, {"refreshAfter", nullptr}}}}}};
}

TEST(FetchIceServers, FallbackTable) {
  sigtest::Service service;
  const auto base = service.base_url();
  const std::vector<std::string> fallback = {"stun:127.0.0.1:3478"};
  struct Case {
    const char* name;
    std::string base;
    Json response;
    std::vector<std::vector<std::string>> urls;  // one list per server
  } cases[] = {
      {"503 with a usable body", base, {{"status", 503}, {"body", ok_body(Json::array({{{"urls", "stun:a"}}}))["body"]}}, {fallback}},
      {"404", base, {{"status", 404}, {"body", ""}}, {fallback}},
      {"empty list", base, ok_body(Json::array()), {}},
      {"error code but data in shape", base, ok_body(Json::array({{{"urls", "stun:x:1"}}}), 500), {{"stun:x:1"}}},
      {"trailing slashes", base + "///", ok_body(Json::array({{{"urls", "stun:y"}}})), {{"stun:y"}}},
      {"array with a number", base,
       ok_body(Json::array({{{"urls", Json::array({"turn:t:3478?transport=udp", 5})}, {"username", "u"}, {"credential", "c"}},
                            {{"urls", Json::array()}},
                            {{"urls", nullptr}}})),
       {{"turn:t:3478?transport=udp"}}},
      {"no urls member", base, ok_body(Json::array({{{"username", "u"}}})), {fallback}},
      {"not JSON", base, {{"status", 200}, {"body", "<html>"}}, {fallback}},
      {"empty base URL", "", Json(), {fallback}},
  };
  for (const auto& c : cases) {
    auto servers = fetch(service, c.base, c.response);
    std::vector<std::vector<std::string>> urls;
    for (const auto& s : servers) urls.push_back(s.urls);
    EXPECT_EQ(urls, c.urls) << c.name;
  }
  // The request: POST, no body, the bearer token, exactly one slash before the path.
  auto requests = service.get("/control/requests?path=/webrtc/ice-servers");
  ASSERT_GE(requests.size(), 5u);
  for (const auto& r : requests) {
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["body"], "");
    EXPECT_EQ(r["headers"]["authorization"], "Bearer tok-1");
  }
  auto with_credentials = fetch(service, base, ok_body(Json::array({{{"urls", "turn:t"}, {"username", "u"}, {"credential", "c"}}})));
  ASSERT_EQ(with_credentials.size(), 1u);
  EXPECT_EQ(with_credentials[0].username, "u");
  EXPECT_EQ(with_credentials[0].credential, "c");
}

TEST(FetchIceServers, AStalledServiceGivesTheDefaultAtTheDeadline) {
  sigtest::Service service;
  const auto deadline = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  auto servers = fetch(service, service.base_url(), {{"status", 200}, {"delayMs", 5000}, {"body", ""}}, deadline);
  // Well before the service's answer, which comes after 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::min<std::chrono::steady_clock::duration>(deadline + test_support::scaled(std::chrono::milliseconds(2700)),
                                                          std::chrono::milliseconds(4500)));
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].urls, std::vector<std::string>{"stun:127.0.0.1:3478"});
}

TEST(StartSession, RefusesAResultWithoutGrantOrData) {
  boost::asio::io_context io;
  auto client = common::net::HttpClient::create();
  ASSERT_TRUE(client.ok());
  peer_session::RtcSessionOps ops(io.get_executor(), {}, *client);
  sigtest::run(io, [&]() -> boost::asio::awaitable<void> {
    signaling::QvTandryStartRemoteResult none;
    auto r = co_await ops.start_session(none, {});
    EXPECT_EQ(r.error().message(), "Missing session grant in qvTandryStartRemoteResult");
    signaling::QvTandryStartRemoteResult grant_only;
    grant_only.session = signaling::SignalingSessionGrant{"s", "t", "a", "b", true};
    r = co_await ops.start_session(grant_only, {});
    EXPECT_EQ(r.error().message(), "Missing data in qvTandryStartRemoteResult");
  });
}

}  // namespace
