#include "bridge/link/tests/standin.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/core/random.hpp"
#include "common/net/http.hpp"

namespace bridge::link_test {

namespace {

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    if (c == '\n') break;
    line.push_back(c);
  }
  return line;
}

}  // namespace

StandIn::StandIn() {
  dir_ = std::filesystem::temp_directory_path() / ("orvella-link-" + common::random::hex(8));
  std::filesystem::create_directories(dir_);
  const std::string root = ORVELLA_SOURCE_DIR;
  const std::string ca = root + "/tests/rig/test-ca '" + (dir_ / "ca").string() + "' >/dev/null";
  if (std::system(ca.c_str()) != 0) {
    ADD_FAILURE() << "test CA could not be made";
    return;
  }
  ::setenv("SSL_CERT_FILE", (dir_ / "ca" / "ca.pem").c_str(), 1);

  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  const std::string script = root + "/tests/service/server.mjs";
  const std::string cert = (dir_ / "ca" / "server.pem").string();
  const std::string key = (dir_ / "ca" / "server.key").string();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execlp("node", "node", script.c_str(), "--cert", cert.c_str(), "--key", key.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  stdin_fd_ = in[1];
  const std::string line = read_line(out[0]);
  ::close(out[0]);
  auto ports = common::json::parse_json_value(line);
  if (!ports.ok() || !ports->contains("http") || !(*ports)["https"].is_number()) {
    ADD_FAILURE() << "stand-in did not start: " << line;
    return;
  }
  http_ = (*ports)["http"].get<unsigned>();
  https_ = (*ports)["https"].get<unsigned>();
  control_ = (*ports)["control"].get<unsigned>();
}

StandIn::~StandIn() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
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
