// The service stand-in (tests/service/server.mjs) as a child process of the
// test, with the rig's test CA trusted through SSL_CERT_FILE, and its control API.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/json/json.hpp"
#include "common/net/http.hpp"
#include "tests/support/child_service.hpp"

namespace bridge::link_test {

class StandIn {
public:
  // Starts the stand-in; fails the test when it does not come up.
  StandIn();
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // "http://127.0.0.1:<port>": the canonical service address of the stand-in.
  std::string server() const { return "http://127.0.0.1:" + std::to_string(http_); }
  unsigned https_port() const { return https_; }
  const std::filesystem::path& dir() const { return dir_; }

  // One call of the control API; the answer's JSON.
  boost::asio::awaitable<common::json::Value> control(std::string method, std::string path,
                                                      common::json::Value body = common::json::Value::object());
  // POST /control/desktop/wait with the given conditions (timeoutMs added).
  boost::asio::awaitable<common::json::Value> wait(common::json::Value conditions, int timeout_ms = 15000);
  // Sends one text frame with the JSON of `frame` to the newest connection.
  boost::asio::awaitable<void> send(const common::json::Value& frame);
  // Queues scripted answers for a route of the service listener.
  boost::asio::awaitable<void> script(std::string method, std::string path, common::json::Value responses);

private:
  std::filesystem::path dir_;
  std::optional<test_support::ChildService> child_;
  unsigned http_ = 0, https_ = 0, control_ = 0;
  std::optional<common::net::HttpClient> client_;
};

}  // namespace bridge::link_test
