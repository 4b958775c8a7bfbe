// The DOM viewer (tests/viewer/viewer.mjs, headless Chromium) as a child of a
// test: one JSON object per line each way, every line the viewer writes kept
// in order, and waits for the first line of a type that matches.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/json/value.hpp"
#include "common/rtc/tests/support.hpp"
#include "tests/support/child_service.hpp"

namespace bridge::link_test {

class ViewerChild {
public:
  using Value = common::json::Value;
  using Predicate = std::function<bool(const Value&)>;

  explicit ViewerChild(boost::asio::io_context& io) : io_(io), sig(io.get_executor()) {}
  ViewerChild(const ViewerChild&) = delete;
  ViewerChild& operator=(const ViewerChild&) = delete;
  ~ViewerChild() {
    if (child_) (void)child_->write_line("{\"type\":\"quit\"}");
  }

  // Starts `node <script>`; false (with a test failure) when it does not start.
  bool start(std::string script) {
    auto child = test_support::ChildService::start({.argv = {"node", std::move(script)}, .await_first_line = false});
    if (!child.ok()) {
      ADD_FAILURE() << child.error().chain();
      return false;
    }
    child_.emplace(std::move(*child));
    boost::asio::co_spawn(io_, child_->read_lines([this](std::string line) {
      if (std::getenv("RTC_TEST_VERBOSE")) std::fprintf(stderr, "[viewer] %.300s\n", line.c_str());
      if (line.empty()) return;
      auto m = Value::parse(line, nullptr, false);
      if (m.is_discarded()) return;
      if (m.value("type", "") == "error") ADD_FAILURE() << "viewer: " << m.value("message", "");
      messages.push_back(std::move(m));
      sig.notify();
    }), boost::asio::detached);
    return true;
  }

  void send(const Value& m) {
    if (child_) {
      EXPECT_TRUE(child_->write_line(m.dump()).ok());
    }
  }

  // The first line of `type` after the last one `next` returned that matches; later calls
  // look only after it.
  boost::asio::awaitable<std::optional<Value>> next(std::string type, Predicate pred = {},
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::optional<std::size_t> at;
    co_await sig.wait([&] {
      at = position(consumed_, type, pred);
      return at.has_value();
    }, timeout);
    if (!at) co_return std::nullopt;
    consumed_ = *at + 1;
    co_return messages[*at];
  }

  // The first line of `type` from index `from` on that matches, whenever it came; the
  // lines `next` has passed stay where they are.
  boost::asio::awaitable<std::optional<Value>> find(std::string type, Predicate pred = {},
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                                    std::size_t from = 0) {
    std::optional<std::size_t> at;
    co_await sig.wait([&] {
      at = position(from, type, pred);
      return at.has_value();
    }, timeout);
    if (!at) co_return std::nullopt;
    co_return messages[*at];
  }

  std::vector<Value> messages;

private:
  std::optional<std::size_t> position(std::size_t from, const std::string& type, const Predicate& pred) const {
    for (std::size_t i = from; i < messages.size(); ++i)
      if (messages[i].value("type", "") == type && (!pred || pred(messages[i]))) return i;
    return std::nullopt;
  }

  boost::asio::io_context& io_;
  std::optional<test_support::ChildService> child_;
  std::size_t consumed_ = 0;

public:
  rtc_test::Signal sig;
};

}  // namespace bridge::link_test
