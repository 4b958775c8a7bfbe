#include "bridge/link/tests/standin.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/core/random.hpp"
#include "common/net/http.hpp"
#include "common/process/run.hpp"

namespace bridge::link_test {

StandIn::StandIn() {
  dir_ = std::filesystem::temp_directory_path() / ("orvella-link-" + common::random::hex(8));
  std::filesystem::create_directories(dir_);
  const std::string root = ORVELLA_SOURCE_DIR;
  common::process::Command ca;
  ca.program = root + "/tests/rig/test-ca";
  ca.args = {(dir_ / "ca").string()};
  ca.stderr_mode = common::process::Stdio::inherit;
  auto made = common::process::run_blocking(ca, {.time_limit = std::chrono::seconds(60)});
  if (!made.ok() || !made->status.success()) {
    ADD_FAILURE() << "test CA could not be made: " << (made.ok() ? made->status.describe() : made.error().chain());
    return;
  }
  ::setenv("SSL_CERT_FILE", (dir_ / "ca" / "ca.pem").c_str(), 1);

  auto started = test_support::ChildService::start(
      {.argv = {"node", root + "/tests/service/server.mjs", "--cert", (dir_ / "ca" / "server.pem").string(), "--key",
                (dir_ / "ca" / "server.key").string()}});
  if (!started.ok()) {
    ADD_FAILURE() << "stand-in did not start: " << started.error().chain();
    return;
  }
  child_.emplace(std::move(*started));
  const auto http = child_->port("http"), https = child_->port("https"), control = child_->port("control");
  if (!http || !https || !control) {
    ADD_FAILURE() << "stand-in did not start: " << child_->first_line();
    return;
  }
  http_ = *http;
  https_ = *https;
  control_ = *control;
}

StandIn::~StandIn() {
  child_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

boost::asio::awaitable<common::json::Value> StandIn::control(std::string method, std::string path,
                                                             common::json::Value body) {
  if (!client_) client_.emplace(common::net::HttpClient::create({}).value());
  auto* client = &*client_;
  const std::string url = "http://127.0.0.1:" + std::to_string(control_) + path;
  common::net::HttpRequest request = method == "GET" ? common::net::HttpRequest{"GET", url, {}, {}}
                                                     : common::net::HttpRequest::json(method, url, common::json::write(body));
  common::net::HttpRequestLimits limits;
  limits.timeout = std::chrono::seconds(60);
  auto reply = co_await client->fetch(std::move(request), limits);
  if (!reply.ok()) {
    ADD_FAILURE() << "control " << path << ": " << reply.error().chain();
    co_return common::json::Value();
  }
  auto value = common::json::parse_json_value(reply->body);
  if (!value.ok()) {
    ADD_FAILURE() << "control " << path << " answered " << reply->body;
    co_return common::json::Value();
  }
  co_return std::move(*value);
}

boost::asio::awaitable<common::json::Value> StandIn::wait(common::json::Value conditions, int timeout_ms) {
  conditions["timeoutMs"] = timeout_ms;
  auto state = co_await control("POST", "/control/desktop/wait", conditions);
  EXPECT_FALSE(state.value("timedOut", true)) << "stand-in wait timed out: " << common::json::write(conditions) << " "
                                              << common::json::write(state["connections"]).substr(0, 3000);
  co_return state;
}

boost::asio::awaitable<void> StandIn::send(const common::json::Value& frame) {
  common::json::Value body = common::json::Value::object();
  body["text"] = common::json::write(frame);
  auto r = co_await control("POST", "/control/desktop/send", body);
  EXPECT_TRUE(r.value("ok", false));
}

boost::asio::awaitable<void> StandIn::script(std::string method, std::string path, common::json::Value responses) {
  common::json::Value body = common::json::Value::object();
  body["method"] = method;
  body["path"] = path;
  body["responses"] = std::move(responses);
  (void)co_await control("POST", "/control/script", body);
}

}  // namespace bridge::link_test
