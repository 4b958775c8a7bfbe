// The pending-input queue: folding of pointer moves and wheel steps, the bound
// of 32, replacement and the waiting reader.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "bridge/workspace/capture/pending_input.hpp"
#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "tests/support/co_assert.hpp"
#include "tests/support/run.hpp"

namespace {

namespace asio = boost::asio;
using bridge::pending_input::PendingInput;
using common::json::Value;
namespace pending_input = bridge::pending_input;
using namespace std::chrono_literals;

Value hover(const char* stream, int x) { return {{"type", "hover"}, {"stream", stream}, {"x", x}, {"y", 1}}; }
Value scroll(Value dx, Value dy, double rx = 0.5) {
  return {{"type", "scroll"}, {"stream", "s"}, {"nodeId", 7}, {"rx", rx}, {"ry", 0.25}, {"dx", dx}, {"dy", dy}};
}

// A page command as the capture is handed it, read from its JSON, and the JSON
// of an entry taken (the queue holds read commands).
pending_input::CaptureEntry page_entry(Value command) {
  return *bridge::dom::formats::PageCommand::from_json_value(std::move(command));
}
Value json_of(const pending_input::CaptureEntry& taken) {
  return std::get<bridge::dom::formats::PageCommand>(taken).json();
}

std::vector<Value> drain(asio::io_context& io, const PendingInput& q) {
  std::vector<Value> out;
  while (q.size() > 0) out.push_back(json_of(test_support::run(io, q.next())));
  return out;
}

struct Case {
  const char* name;
  std::vector<Value> pushed;
  std::vector<std::string> queued;  // compact JSON text of each entry left
};

TEST(pending_input, FoldingRules) {
  const std::vector<Case> cases = {
      {"hover alone", {hover("a", 1)}, {R"({"stream":"a","type":"hover","x":1,"y":1})"}},
      {"hover twice, one stream", {hover("a", 1), hover("a", 2)}, {R"({"stream":"a","type":"hover","x":2,"y":1})"}},
      {"hover, two streams", {hover("a", 1), hover("b", 2)},
       {R"({"stream":"a","type":"hover","x":1,"y":1})", R"({"stream":"b","type":"hover","x":2,"y":1})"}},
      {"only the newest entry folds", {hover("a", 1), scroll(1, 1), hover("a", 3)},
       {R"({"stream":"a","type":"hover","x":1,"y":1})",
        R"({"dx":1,"dy":1,"nodeId":7,"rx":0.5,"ry":0.25,"stream":"s","type":"scroll"})",
        R"({"stream":"a","type":"hover","x":3,"y":1})"}},
      {"wheel steps add up as floats", {scroll(10, 0), scroll(5, -3)},
       {R"({"dx":15.0,"dy":-3.0,"nodeId":7,"rx":0.5,"ry":0.25,"stream":"s","type":"scroll"})"}},
      {"a sum beyond 2000 queues on its own", {scroll(1500, 0), scroll(600, 0)},
       {R"({"dx":1500,"dy":0,"nodeId":7,"rx":0.5,"ry":0.25,"stream":"s","type":"scroll"})",
        R"({"dx":600,"dy":0,"nodeId":7,"rx":0.5,"ry":0.25,"stream":"s","type":"scroll"})"}},
      {"a delta that is not a number never folds", {scroll(1, 0), scroll("2", 0)},
       {R"({"dx":1,"dy":0,"nodeId":7,"rx":0.5,"ry":0.25,"stream":"s","type":"scroll"})",
        R"({"dx":"2","dy":0,"nodeId":7,"rx":0.5,"ry":0.25,"stream":"s","type":"scroll"})"}},
      {"different points never fold", {scroll(1, 0, 0.5), scroll(1, 0, 0.6)},
       {R"({"dx":1,"dy":0,"nodeId":7,"rx":0.5,"ry":0.25,"stream":"s","type":"scroll"})",
        R"({"dx":1,"dy":0,"nodeId":7,"rx":0.6,"ry":0.25,"stream":"s","type":"scroll"})"}},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    PendingInput q;
    for (const auto& v : c.pushed) EXPECT_TRUE(q.push(page_entry(v))) << c.name;
    std::vector<std::string> left;
    for (const auto& v : drain(io, q)) left.push_back(v.dump());
    EXPECT_EQ(left, c.queued) << c.name;
  }
}

TEST(pending_input, BoundOfThirtyTwo) {
  asio::io_context io;
  PendingInput q;
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(q.push(page_entry(Value{{"type", "key"}, {"n", i}})));
  EXPECT_FALSE(q.push(page_entry(Value{{"type", "key"}, {"n", 32}})));
  EXPECT_EQ(q.size(), 32u);
  // A foldable input still folds into the full queue.
  PendingInput h;
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(h.push(page_entry(Value{{"type", "key"}, {"n", i}})));
  ASSERT_TRUE(h.push(page_entry(hover("a", 1))));
  EXPECT_TRUE(h.push(page_entry(hover("a", 2))));
  EXPECT_EQ(h.size(), 32u);
  auto all = drain(io, h);
  EXPECT_EQ(all.back()["x"], 2);
  auto kept = drain(io, q);
  ASSERT_EQ(kept.size(), 32u);
  EXPECT_EQ(kept.back()["n"], 31);
  // replace leaves exactly the new entry.
  for (int i = 0; i < 32; ++i) (void)q.push(page_entry(Value{{"type", "key"}, {"n", i}}));
  q.replace(page_entry(Value{{"type", "open"}}));
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(json_of(test_support::run(io, q.next())), Value({{"type", "open"}}));
}

TEST(pending_input, ReaderWaitsAndIsWoken) {
  asio::io_context io;
  PendingInput q;
  test_support::run(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto reader = common::async::spawn(ex, q.next());
    co_await test_support::yield();
    EXPECT_FALSE(reader.is_finished());
    EXPECT_TRUE(q.push(page_entry(hover("a", 5))));
    auto got = co_await reader.join();
    CO_ASSERT(got.ok());
    EXPECT_EQ(json_of(*got)["x"], 5);
    // A timed-out wait loses nothing; a push without a waiter is taken at once.
    auto waited = co_await common::async::with_timeout(20ms, q.next());
    EXPECT_FALSE(waited);
    q.push(page_entry(hover("b", 6)));
    auto again = co_await common::async::with_timeout(1s, q.next());
    CO_ASSERT(again);
    EXPECT_EQ(json_of(*again)["stream"], "b");
  });
}

}  // namespace
