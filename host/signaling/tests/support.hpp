// Shared pieces of the signalling tests: the service stand-in as a child process with its
// control API, captured log lines, and running coroutines to completion.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "tests/support/child_service.hpp"
#include "tests/support/run.hpp"

namespace sigtest {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test_support::run;

// tests/service/server.mjs, started with the given extra arguments; stopped when dropped.
class Service {
public:
  explicit Service(std::vector<std::string> args = {});
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::uint16_t http_port() const { return http_; }
  std::uint16_t raw_port() const { return raw_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(http_); }
  std::string raw_base_url() const { return "http://127.0.0.1:" + std::to_string(raw_); }

  // Control API calls (blocking; never call them on a thread that runs the code under test).
  Json get(const std::string& path) const;
  Json post(const std::string& path, const Json& body) const;

  // Raw surface helpers.
  void script(std::vector<Json> actions) const { post("/control/raw/script", {{"actions", Json(actions)}}); }
  void send(std::vector<Json> actions) const { post("/control/raw/send", {{"actions", Json(actions)}}); }
  // Waits for the condition of /control/raw/wait and returns the connections.
  Json wait_raw(Json condition, int timeout_ms = 10000) const;
  // Waits for `count` Socket.IO events (named `name` when given) and returns them.
  Json wait_sio(int count, const std::string& name = "", int timeout_ms = 10000) const;

private:
  test_support::ChildService child_;
  std::uint16_t http_ = 0;
  std::uint16_t control_ = 0;
  std::uint16_t raw_ = 0;
};

struct LogLine {
  std::string logger;
  std::string level;
  std::string text;
  Clock::time_point at;
};

// Every line written through the host log front end (and spdlog's default logger) from the
// moment it is installed.
class LogCapture {
public:
  static LogCapture& install();
  std::vector<LogLine> lines() const;
  void clear();
  // Waits until `count` lines satisfy `match`; returns them (fewer when the limit passed).
  std::vector<LogLine> wait_for(std::function<bool(const LogLine&)> match, std::size_t count,
                                std::chrono::milliseconds limit = 10000ms) const;

  void add(LogLine line);

private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<LogLine> lines_;
};

// A TCP port on 127.0.0.1 that nothing listens on (bound, then released).
std::uint16_t unused_port();

}  // namespace sigtest
