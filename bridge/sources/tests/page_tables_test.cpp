// The page-interaction pieces that need no page: the key and editing-command
// tables, number text in expressions, the item size measure and the order in
// which stage messages leave through `outgoing`.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "bridge/sources/devtools/page_control.hpp"
#include "bridge/sources/devtools/page_input.hpp"
#include "bridge/sources/devtools/page_state.hpp"
#include "bridge/sources/devtools/teardown.hpp"
#include "common/json/json.hpp"

namespace bridge::dom {
namespace {

namespace j = common::json;

const j::Uuid stream = *j::Uuid::parse("6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7");

TEST(PageKeys, NamesAndVirtualKeyCodes) {
  const std::vector<std::tuple<formats::Key, std::string_view, int>> table = {
      {formats::Key::enter, "Enter", 13},          {formats::Key::backspace, "Backspace", 8}, {formats::Key::delete_, "Delete", 46},
      {formats::Key::arrow_left, "ArrowLeft", 37}, {formats::Key::arrow_right, "ArrowRight", 39}, {formats::Key::arrow_up, "ArrowUp", 38},
      {formats::Key::arrow_down, "ArrowDown", 40}, {formats::Key::home, "Home", 36},          {formats::Key::end, "End", 35},
      {formats::Key::page_up, "PageUp", 33},       {formats::Key::page_down, "PageDown", 34}, {formats::Key::tab, "Tab", 9},
      {formats::Key::escape, "Escape", 27},        {formats::Key::a, "a", 65},                {formats::Key::z, "z", 90},
      {formats::Key::y, "y", 89}};
  for (const auto& [key, name, code] : table) {
    EXPECT_EQ(key_name(key), name);
    EXPECT_EQ(virtual_key_code(key), code) << name;
    // The reader and the table agree on every name.
    EXPECT_EQ(j::from_value<formats::Key>(Value(std::string(name))).value(), key);
  }
}

TEST(PageKeys, EditingCommandsNeedMetaAloneOrWithShift) {
  constexpr std::uint8_t alt = 1, ctrl = 2, meta = 4, shift = 8;
  const std::vector<std::tuple<formats::Key, std::uint8_t, std::optional<std::string>>> table = {
      {formats::Key::backspace, meta, "deleteToBeginningOfLine"},
      {formats::Key::backspace, meta | shift, std::nullopt},
      {formats::Key::a, meta, "selectAll"},
      {formats::Key::a, meta | shift, std::nullopt},
      {formats::Key::a, 0, std::nullopt},
      {formats::Key::a, ctrl, std::nullopt},
      {formats::Key::a, meta | alt, std::nullopt},
      {formats::Key::a, meta | ctrl, std::nullopt},
      {formats::Key::z, meta, "undo"},
      {formats::Key::z, meta | shift, "redo"},
      {formats::Key::z, meta | ctrl | shift, std::nullopt},
      {formats::Key::y, meta, std::nullopt},
      {formats::Key::arrow_left, meta, "moveToLeftEndOfLine"},
      {formats::Key::arrow_left, meta | shift, "moveToLeftEndOfLineAndModifySelection"},
      {formats::Key::arrow_left, meta | ctrl, std::nullopt},
      {formats::Key::arrow_right, meta | shift, "moveToRightEndOfLineAndModifySelection"},
      {formats::Key::arrow_up, meta, "moveToBeginningOfDocument"},
      {formats::Key::arrow_down, meta | shift, "moveToEndOfDocumentAndModifySelection"},
      {formats::Key::arrow_down, shift, std::nullopt},
      {formats::Key::enter, meta, std::nullopt},
      {formats::Key::home, meta, std::nullopt},
  };
  for (const auto& [key, modifiers, expected] : table)
    EXPECT_EQ(editing_commands(key, modifiers), expected) << key_name(key) << " " << int(modifiers);
}

TEST(PageKeys, KeyParamsCarryTheCarriageReturnOnlyForEnterAndTheCommandOnlyOnKeyDown) {
  EXPECT_EQ(j::write(key_down_params(formats::Key::enter, 9)),
            R"({"key":"Enter","modifiers":9,"text":"\r","type":"keyDown","windowsVirtualKeyCode":13})");
  EXPECT_EQ(j::write(key_down_params(formats::Key::z, 12)),
            R"({"commands":["redo"],"key":"z","modifiers":12,"type":"keyDown","windowsVirtualKeyCode":90})");
  EXPECT_EQ(j::write(key_up_params(formats::Key::z, 12)), R"({"key":"z","modifiers":12,"type":"keyUp","windowsVirtualKeyCode":90})");
  EXPECT_EQ(j::write(key_up_params(formats::Key::enter, 0)),
            R"({"key":"Enter","modifiers":0,"type":"keyUp","windowsVirtualKeyCode":13})");
}

TEST(PageExpressions, NumbersAreShortestPlainDecimals) {
  const std::vector<std::pair<double, std::string>> table = {
      {0.5, "0.5"},   {1.0, "1"},       {0.0, "0"},        {1e-7, "0.0000001"}, {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"}, {2000, "2000"}, {-2000, "-2000"}, {1e21, "1000000000000000000000"},
      {5e-324, "0." + std::string(323, '0') + "5"}};
  for (const auto& [value, text] : table) {
    EXPECT_EQ(number_text(value), text);
    EXPECT_EQ(std::strtod(number_text(value).c_str(), nullptr), value);
  }
}

TEST(PageExpressions, AreByteExact) {
  EXPECT_EQ(stream_check_expression, "window.__ovStream ?? null");
  EXPECT_EQ(point_expression(9007199254740991ULL, 1.0, 1e-7), "window.__ovBridge?.point(9007199254740991,1,0.0000001)");
  EXPECT_EQ(hover_expression(1.0, 0.25),
            "({x:Math.min(innerWidth-1,innerWidth*1),y:Math.min(innerHeight-1,innerHeight*0.25)})");
  EXPECT_EQ(select_expression(7, formats::Selection{formats::ControlSelection{3, 5, formats::Direction::backward}}),
            R"(window.__ovBridge?.select(7,{"start":3,"end":5,"direction":"backward"}))");
  EXPECT_EQ(select_expression(7, formats::Selection{formats::DomSelection{{9, 1}, {8, 0}}}),
            R"(window.__ovBridge?.select(7,{"anchor":{"nodeId":9,"offset":1},"focus":{"nodeId":8,"offset":0}}))");
  EXPECT_EQ(stop_expression(stream),
            "(()=>{if(window.__ovStream===\"6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7\"){window.__ovBridge?.stop();"
            "delete window.__ovStream;return true}return false})()");
  // The command is written again, compact and sorted, never as the viewer sent it.
  const Value command = *j::parse_json_value(
      R"({ "type" : "canvas-video", "stream":"x", "signal": {"kind":"ice","candidate":"a\u0027)</script>"}})");
  EXPECT_EQ(video_expression(command),
            "Promise.resolve(window.__ovBridge?.video({\"signal\":{\"candidate\":\"a')</script>\",\"kind\":\"ice\"},"
            "\"stream\":\"x\",\"type\":\"canvas-video\"})).then(()=>true)");
}

TEST(PageControl, SequenceMustBeWrittenAsANonNegativeInteger) {
  const std::vector<std::pair<std::string_view, bool>> table = {
      {"0", true},     {"1", true},    {"18446744073709551615", true}, {"-1", false}, {"1.5", false},
      {"1.0", false},  {"1e2", false}, {"\"1\"", false},               {"null", false}, {"true", false},
      {"18446744073709551616", false}};
  for (const auto& [text, ok] : table) EXPECT_EQ(is_sequence_number(*j::parse_json_value(text)), ok) << text;
}

TEST(PageEvents, QueuedTextLenCountsCompactJsonOfQueueAndBatch) {
  std::deque<PageItem> queue;
  queue.push_back(MessageItem{*j::parse_json_value(R"({ "b" : 1, "a" : [ 1 , 2 ] })")});  // {"a":[1,2],"b":1}
  queue.push_back(EventItem{cdp::Event{"Page.x", *j::parse_json_value(R"({ "é" : "😀" })"), 19}, 3});
  queue.push_back(MainProcessItem{});
  std::vector<PageItem> batch = {EventItem{cdp::Event{"M", nullptr, 5}, 0}, MessageItem{Value("t")}};
  // 17 + 19 (the event's frame) + 0, then 5 (the frame) + 3
  EXPECT_EQ(queued_text_len(queue, {}), 17u + 19u);
  EXPECT_EQ(queued_text_len(queue, batch), 17u + 19u + 5u + 3u);
  EXPECT_EQ(queued_text_len({}, batch), 8u);
  EXPECT_EQ(max_page_items, 1024u);
  EXPECT_EQ(max_page_bytes, 33554432u);
}

// The page queue keeps the same measure as items come and go, each item
// measured once when it joins.
TEST(PageEvents, PageQueueKeepsTheTextLenOfWhatItHolds) {
  std::deque<PageItem> read_before;
  read_before.push_back(EventItem{cdp::Event{"Page.x", *j::parse_json_value(R"({ "é" : "😀" })"), 19}, 3});  // its frame
  PageQueue queue(std::move(read_before));
  EXPECT_EQ(queue.text_len(), 19u);
  queue.push_back(MessageItem{*j::parse_json_value(R"({ "b" : 1, "a" : [ 1 , 2 ] })")});  // 17
  queue.push_back(MainProcessItem{});
  queue.push_back(MessageItem{Value("t")});  // 3
  EXPECT_EQ(queue.size(), 4u);
  EXPECT_EQ(queue.text_len(), 19u + 17u + 3u);
  const PageItem first = queue.take_front();
  EXPECT_EQ(std::get<EventItem>(first).event.method, "Page.x");
  EXPECT_EQ(queue.text_len(), 17u + 3u);
  queue.pop_front();
  EXPECT_EQ(queue.text_len(), 3u);
  EXPECT_TRUE(std::holds_alternative<MainProcessItem>(queue.front()));
  queue.clear();
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.text_len(), 0u);
}

// An event counts as the frame it came in, as the session measured it: the
// queue writes nothing out again, whatever the event's own compact text.
TEST(PageEvents, AnEventCountsTheFrameItCameIn) {
  const cdp::Event event{"Page.x", *j::parse_json_value(R"({"a":1})"), 4096};
  PageQueue queue;
  queue.push_back(EventItem{event, 0});
  EXPECT_EQ(queue.text_len(), 4096u);
  EXPECT_EQ(queued_text_len({}, {EventItem{event, 0}, EventItem{cdp::Event{"Page.y", nullptr}, 0}}), 4096u);
  queue.push_back(MessageItem{Value("t")});
  EXPECT_EQ(queue.text_len(), 4096u + 3u);
  (void)queue.take_front();
  EXPECT_EQ(queue.text_len(), 3u);
}

TEST(PageEvents, OutgoingHandsOutTheOldestMessageFirst) {
  std::deque<Value> outgoing = {Value("old1"), Value("old2")};
  EXPECT_EQ(through_outgoing(outgoing, {Value("new")}), Value("old1"));
  EXPECT_EQ(outgoing, (std::deque<Value>{Value("old2"), Value("new")}));
  EXPECT_EQ(through_outgoing(outgoing, {}), Value("old2"));
  EXPECT_EQ(through_outgoing(outgoing, {}), Value("new"));
  EXPECT_EQ(through_outgoing(outgoing, {}), std::nullopt);
  EXPECT_EQ(through_outgoing(outgoing, {Value(1), Value(2)}), Value(1));
  EXPECT_EQ(outgoing.size(), 1u);
}

TEST(Teardown, DefaultStopLimitIsThreeSeconds) {
  EXPECT_EQ(TeardownOptions{}.stop_limit, std::chrono::seconds(3));
  EXPECT_EQ(teardown_unreachable, "应用采集清理未完成：页面调试连接不可用。");
}

}  // namespace
}  // namespace bridge::dom
