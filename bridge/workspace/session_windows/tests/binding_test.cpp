// Window target texts, the stream registry, the resize request's ranges and
// the fitting rule, without a display.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bridge/workspace/session_windows/window_fit.hpp"
#include "common/json/json.hpp"
#include "tests/support/run.hpp"

namespace bridge {
namespace {

namespace j = common::json;
using j::Value;
using session::windows::Uuid;

TEST(WindowTarget, TargetTextsReadAsHandles) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> handle;
  } cases[] = {
      {"window:123:0", 123},
      {"window:+123:0", 123},
      {"window:18446744073709551615:0", UINT64_MAX},
      {"window::0", std::nullopt},
      {"window:+:0", std::nullopt},
      {"window:-5:0", std::nullopt},
      {"window:-:0", std::nullopt},
      {"window:0:0", std::nullopt},
      {"window:+0:0", std::nullopt},
      {"window:12a:0", std::nullopt},
      {"window:123:1", std::nullopt},
      {"window:++1:0", std::nullopt},
      {"Window:123:0", std::nullopt},
      {"window:1:", std::nullopt},
      {"window:18446744073709551616:0", std::nullopt},
      {"window:99999999999999999999:0", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = session::windows::parse_window_target(c.text);
    if (c.handle) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, *c.handle) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message(), "目标窗口标识无效。") << c.text;
    }
  }
}

TEST(StreamRegistry, OneStreamPerApplicationAndNoSharedStreams) {
  const Uuid u = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  const Uuid v = *Uuid::parse("00000000-0000-4000-8000-000000000002");
  session::windows::StreamRegistry registry;
  ASSERT_TRUE(session::windows::register_stream(registry, "a", u).ok());
  auto taken = session::windows::register_stream(registry, "b", u);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message(), "画面标识已被其他应用使用。");
  EXPECT_TRUE(session::windows::register_stream(registry, "a", u).ok());  // the same pair again
  ASSERT_TRUE(session::windows::register_stream(registry, "a", v).ok());  // replaces u
  EXPECT_EQ(session::windows::stream_application(registry, u), std::nullopt);
  EXPECT_EQ(session::windows::stream_application(registry, v), "a");
  EXPECT_EQ(session::windows::stream_application(registry, v), std::nullopt);  // removed by the lookup
  EXPECT_TRUE(registry.empty());
}

TEST(ResizeRequest, RangesAndTheirTexts) {
  const Uuid s = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  struct Case {
    std::uint64_t sequence;
    std::uint32_t width, height;
    const char* error;
  } cases[] = {
      {1, 160, 120, nullptr},
      {9007199254740991ull, 8192, 8192, nullptr},
      {0, 800, 600, "尺寸请求序号无效。"},
      {9007199254740992ull, 800, 600, "尺寸请求序号无效。"},
      {1, 159, 600, "尺寸请求超出范围。"},
      {1, 8193, 600, "尺寸请求超出范围。"},
      {1, 800, 119, "尺寸请求超出范围。"},
      {1, 800, 8193, "尺寸请求超出范围。"},
      {0, 10, 10, "尺寸请求序号无效。"},  // both faults: the sequence is reported
  };
  for (const auto& c : cases) {
    auto r = window_resize::formats::check_request({s, c.sequence, c.width, c.height});
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.sequence << " " << c.width << "x" << c.height;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error) << c.sequence << " " << c.width << "x" << c.height;
    }
  }
}

TEST(ResizeFitting, ScalesIntoTheWorkAreaAndKeepsThePlace) {
  using window_resize::Placement;
  using window_resize::Rect;
  using window_resize::WindowFrame;
  struct Case {
    WindowFrame measured;
    Rect area;
    std::uint32_t width, height;
    Placement expected;
  } cases[] = {
      // 16 x 8 borders on a 1920 x 1040 work area: 1835 x 1032 visible, 1851 x 1040 outer.
      {{{100, 50, 916, 658}, {108, 50, 908, 650}}, {0, 0, 1920, 1040}, 1920, 1080, {69, 0, 1851, 1040, 1835, 1032}},
      // Never larger than asked for; the place is kept.
      {{{100, 50, 516, 358}, {108, 50, 508, 350}}, {0, 0, 3840, 2160}, 800, 600, {100, 50, 816, 608, 800, 600}},
      // Left and top edges win when the window cannot fit.
      {{{-50, -20, 350, 280}, {-50, -20, 350, 280}}, {10, 20, 1290, 1044}, 1280, 1024, {10, 20, 1280, 1024, 1280, 1024}},
      // The available size is capped at 3840 x 2160.
      {{{0, 0, 100, 100}, {0, 0, 100, 100}}, {0, 0, 7680, 4320}, 8192, 8192, {0, 0, 2160, 2160, 2160, 2160}},
      // Openbox-like decorations: 2 x 26 borders.
      {{{0, 0, 402, 326}, {1, 21, 401, 321}}, {0, 0, 1920, 1040}, 1920, 1080, {0, 0, 1805, 1040, 1803, 1014}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(window_resize::fit_placement(c.measured, c.area, c.width, c.height), c.expected)
        << c.width << "x" << c.height;
}

// A command that does not read as a request is answered at once with the
// reader's reason, so that the stream's next input is served: as a failed
// "window-resized" when its stream and sequence read, else as an "error".
TEST(ResizeCommand, UndecodableCommandsAreAnsweredWithTheReasonAndUnboundOnesAFailure) {
  boost::asio::io_context io;
  std::optional<session::windows::WindowTarget> none;
  const std::string stream = "00000000-0000-4000-8000-000000000001";
  auto answer = [&](const Value& command) {
    return test_support::run(io, window_resize::handle_resize_command(command, "stream:a", none));
  };
  const Value good = {{"type", "resize-window"}, {"stream", stream}, {"sequence", 3}, {"width", 800}, {"height", 600}};
  struct Case {
    const char* name;
    std::function<void(Value&)> spoil;
    const char* reason;
    bool echoed;  // stream and sequence read: a failed window-resized
  };
  const std::vector<Case> cases = {
      {"no stream", [](Value& c) { c.erase("stream"); }, "missing field `stream`", false},
      {"no sequence", [](Value& c) { c.erase("sequence"); }, "missing field `sequence`", false},
      {"no width", [](Value& c) { c.erase("width"); }, "missing field `width`", true},
      {"no height", [](Value& c) { c.erase("height"); }, "missing field `height`", true},
      {"another member", [](Value& c) { c["x"] = 1; },
       "unknown field `x`, expected one of `stream`, `sequence`, `width`, `height`", false},
      {"a text width", [](Value& c) { c["width"] = "800"; }, "invalid type: string \"800\", expected u32", true},
      {"a negative width", [](Value& c) { c["width"] = -640; }, "invalid value: integer `-640`, expected u32", true},
      {"a stream that is no UUID", [](Value& c) { c["stream"] = "s1"; },
       "UUID parsing failed: invalid character: found `s` at 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value command = good;
    c.spoil(command);
    const Value expected = c.echoed ? Value{{"type", "window-resized"},
                                            {"stream", stream},
                                            {"sequence", 3},
                                            {"result", {{"status", "failed"}, {"message", c.reason}}}}
                                    : Value{{"type", "error"}, {"message", c.reason}};
    EXPECT_EQ(answer(command), expected);
  }
  const Value reply = answer(good);
  EXPECT_EQ(j::write(reply), R"({"result":{"message":"当前画面不支持窗口自动适配。","status":"failed"},"sequence":3,"stream":")" +
                                 stream + R"(","type":"window-resized"})");
}

}  // namespace
}  // namespace bridge
