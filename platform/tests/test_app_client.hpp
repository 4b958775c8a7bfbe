// Drives the GTK test application (tests/apps/test_app.c): starts it, reads its
// "ready <xid> <pid>" line, sends commands and waits for its event lines.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/core/encodings.hpp"
#include "tests/support/child_service.hpp"

namespace platform_test {

class TestApp {
public:
  explicit TestApp(std::vector<std::string> options)
      : app_(test_support::start_service({.argv = argv(std::move(options))})) {
    std::istringstream is(app_.first_line());
    std::string word;
    is >> word >> xid_ >> pid_;
    if (word != "ready" || xid_ == 0) throw std::runtime_error("test app did not start: " + app_.first_line());
    out_ = app_.take_stdout();
  }

  std::uint64_t xid() const { return xid_; }
  std::uint32_t pid() const { return pid_; }
  std::string id() const { return "window:" + std::to_string(xid_) + ":0"; }

  // Sends one command and returns its answer line.
  std::string command(const std::string& line) {
    if (!app_.write_line(line).ok()) throw std::runtime_error("test app input closed");
    for (;;) {
      std::string got = next_line();
      if (!is_event(got)) return got;
      events_.push_back(got);
    }
  }

  std::string text(const std::string& widget) {
    const std::string answer = command("text " + widget);
    const std::string prefix = "text " + widget + " ";
    if (answer.rfind(prefix, 0) != 0) throw std::runtime_error("bad answer: " + answer);
    auto decoded = common::encoding::base64_decode(answer.substr(prefix.size()));
    return decoded.ok() ? *decoded : "<bad base64>";
  }

  // Waits for an event line that starts with `prefix` (seen before or later).
  bool wait_event(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const auto& e : events_)
        if (e.rfind(prefix, 0) == 0) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto line = next_line(left);
      if (line.empty()) return false;
      events_.push_back(line);
    }
  }

private:
  static std::vector<std::string> argv(std::vector<std::string> options) {
    std::vector<std::string> args{ORVELLA_TEST_APP};
    args.insert(args.end(), options.begin(), options.end());
    return args;
  }
  static bool is_event(const std::string& line) {
    for (const char* e : {"shown", "hidden", "activate ", "secondary-activate "})
      if (line.rfind(e, 0) == 0) return true;
    return false;
  }
  // One line, or "" when none came within the limit.
  std::string next_line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[512];
      const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  test_support::ChildService app_;
  common::UniqueFd out_;
  std::string buffer_;
  std::vector<std::string> events_;
  std::uint64_t xid_ = 0;
  std::uint32_t pid_ = 0;
};

}  // namespace platform_test
