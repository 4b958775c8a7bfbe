#include "host/signaling/tests/support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "common/core/log.hpp"
#include "tests/support/chromium.hpp"

namespace sigtest {

namespace asio = boost::asio;

// ---- Service ----

namespace {

std::uint16_t port_of(const Json& ports, const char* name) {
  return ports.contains(name) && ports[name].is_number() ? ports[name].get<std::uint16_t>() : 0;
}

// One request on a connection of its own; the control API answers small JSON bodies.
Json request(std::uint16_t port, const std::string& method, const std::string& path, const std::string& body,
             int timeout_ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  timeval tv{timeout_ms / 1000 + 5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("control connect failed");
  }
  const std::string out = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    ::close(fd);
    throw std::runtime_error("control send failed");
  }
  std::string in;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto split = in.find("\r\n\r\n");
  if (split == std::string::npos) throw std::runtime_error("control answer incomplete: " + in);
  return Json::parse(in.substr(split + 4));
}

}  // namespace

Service::Service(std::vector<std::string> extra)
    : child_(test_support::start_service(
          {.argv = [&] {
             std::vector<std::string> argv = {"node", std::string(ORVELLA_SERVICE_DIR) + "/server.mjs"};
             argv.insert(argv.end(), extra.begin(), extra.end());
             return argv;
           }()})) {
  const Json ports = Json::parse(child_.first_line(), nullptr, false);
  if (ports.is_discarded()) throw std::runtime_error("service stand-in did not start: " + child_.first_line());
  http_ = port_of(ports, "http");
  control_ = port_of(ports, "control");
  raw_ = get("/control/raw")["port"].get<std::uint16_t>();
}

Json Service::get(const std::string& path) const { return request(control_, "GET", path, "", 10000); }

Json Service::post(const std::string& path, const Json& body) const {
  const int timeout = body.is_object() && body.contains("timeoutMs") ? body["timeoutMs"].get<int>() : 10000;
  return request(control_, "POST", path, body.dump(), timeout);
}

Json Service::wait_raw(Json condition, int timeout_ms) const {
  condition["timeoutMs"] = timeout_ms;
  Json answer = post("/control/raw/wait", condition);
  EXPECT_TRUE(answer["ok"].get<bool>()) << "raw surface wait timed out: " << condition.dump();
  return answer["connections"];
}

Json Service::wait_sio(int count, const std::string& name, int timeout_ms) const {
  Json condition = {{"count", count}, {"timeoutMs", timeout_ms}};
  if (!name.empty()) condition["name"] = name;
  Json answer = post("/control/sio/wait", condition);
  EXPECT_TRUE(answer["ok"].get<bool>()) << "Socket.IO wait timed out: " << condition.dump();
  return answer["events"];
}

// ---- Logs ----

namespace {

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
  explicit CaptureSink(LogCapture& capture) : capture_(capture) {}

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto level = spdlog::level::to_string_view(msg.level);
    capture_.add(LogLine{std::string(msg.logger_name.data(), msg.logger_name.size()),
                         std::string(level.data(), level.size()),
                         std::string(msg.payload.data(), msg.payload.size()), Clock::now()});
  }
  void flush_() override {}

private:
  LogCapture& capture_;
};

}  // namespace

LogCapture& LogCapture::install() {
  static LogCapture* capture = [] {
    auto* c = new LogCapture();
    // The host's log front end, started with every target at trace and lines going here.
    common::log::init(std::string("trace"), std::make_shared<CaptureSink>(*c));
    return c;
  }();
  return *capture;
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void LogCapture::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

void LogCapture::add(LogLine line) {
  {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  cv_.notify_all();
}

std::vector<LogLine> LogCapture::wait_for(std::function<bool(const LogLine&)> match, std::size_t count,
                                          std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  std::vector<LogLine> found;
  cv_.wait_for(lock, limit, [&] {
    found.clear();
    for (const auto& l : lines_)
      if (match(l)) found.push_back(l);
    return found.size() >= count;
  });
  return found;
}

std::uint16_t unused_port() { return test_support::free_loopback_port(); }

}  // namespace sigtest
