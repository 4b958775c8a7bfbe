// Page events on the fixture page in headless Chromium: what the page sends
// through "__ovEmit", the recorder's own messages, navigation and the focus
// report's queue limits.
#include "bridge/sources/devtools/page_input.hpp"
#include "bridge/sources/devtools/page_state.hpp"

#include "bridge/sources/tests/page_rig.hpp"

namespace page_rig {
namespace {

namespace dom = bridge::dom;

// Handles items until the one for the page's "__ovEmit" call of `payload`
// has been handled; gives its result.
awaitable<Result<std::optional<Value>>> emit(PageState& page, const std::string& payload) {
  co_await eval(page.session, "__ovEmit(" + js_text(payload) + "), true");
  for (;;) {
    auto next = co_await common::async::with_timeout(std::chrono::seconds(10), bridge::cdp::next_event(page.session));
    if (!next || !*next) co_return common::fail("no binding call came");
    const bool mine = (*next)->method == "Runtime.bindingCalled" && (*next)->params.value("payload", "") == payload;
    dom::EventItem item{std::move(**next), page.input_sequence};
    auto handled = co_await dom::handle_page_event(page, std::move(item));
    if (mine) co_return handled;
  }
}

std::string with_stream(std::string text, const std::string& stream = capture_stream.to_string()) {
  for (std::size_t at; (at = text.find("$S")) != std::string::npos;) text.replace(at, 2, stream);
  return text;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST_F(PageTest, PayloadsFromThePageAreCheckedByType) {
  run([&]() -> awaitable<void> {
    PageState page = co_await attached();
    // Only the test speaks from here on.
    co_await eval(page.session, "__ovBridge.stop(), true");
    page.page_events.clear();
    page.input_sequence = 42;

    const std::string units_ok = std::string(999998, 'a') + "😀";  // 1,000,000 UTF-16 units
    const std::string units_over = std::string(999999, 'a') + "😀";
    struct Case {
      std::string name;
      std::string payload;
      std::string error;  // empty: passes
      std::string result;  // compact JSON of the message, "" for nothing
    };
    const auto clip = [](std::string sequence, std::string text) {
      return R"({"type":"clipboard","stream":"$S","sequence":)" + sequence + R"(,"text":)" + js_text(text) + "}";
    };
    const auto recorded = [](std::string event) {
      return R"({"type":"event","stream":"$S","event":)" + js_text(event) + "}";
    };
    const std::vector<Case> cases = {
        {"clipboard sequence 0", clip("0", "t"), "invalid clipboard message", ""},
        {"clipboard sequence 1", clip("1", "t"), "",
         R"({"sequence":1,"stream":"$S","text":"t","type":"clipboard"})"},
        {"clipboard sequence 2^53-1", clip("9007199254740991", "t"), "",
         R"({"sequence":9007199254740991,"stream":"$S","text":"t","type":"clipboard"})"},
        {"clipboard sequence 2^53", clip("9007199254740992", "t"), "invalid clipboard message", ""},
        {"clipboard of 1,000,001 units", clip("1", units_over), "invalid clipboard message", ""},
        {"event type 7", recorded(R"({"type":7,"timestamp":1,"data":{}})"), "invalid recorder event", ""},
        {"event type 2.0", recorded(R"({"type":2.0,"timestamp":1,"data":{}})"), "invalid recorder event", ""},
        {"event type -1", recorded(R"({"type":-1,"timestamp":1,"data":{}})"), "invalid recorder event", ""},
        {"event timestamp text", recorded(R"({"type":3,"timestamp":"1","data":{}})"), "invalid recorder event", ""},
        {"event without data", recorded(R"({"type":3,"timestamp":1})"), "invalid recorder event", ""},
        {"event with data null", recorded(R"({"type":3,"timestamp":1.5,"data":null})"), "",
         R"({"event":"{\"type\":3,\"timestamp\":1.5,\"data\":null}","stream":"$S","type":"event"})"},
        {"envelope with a member too many", R"({"type":"event","stream":"$S","event":"{}","x":1})", "?", ""},
        {"event text that is not JSON", recorded("{"), "?", ""},
        {"upper-case stream is another capture's",
         with_stream(clip("0", "t"), upper(capture_stream.to_string())), "", ""},
        {"no stream", R"({"type":"clipboard","sequence":0,"text":""})", "", ""},
        {"unknown type", R"({"type":"mystery","stream":"$S"})", "", ""},
        {"focus takes the event's sequence",
         R"({"type":"focus","stream":"$S","sequence":0,"focus":{"kind":"password","nodeId":3,"length":2,"selection":null}})",
         "", R"({"focus":{"kind":"password","length":2,"nodeId":3,"selection":null},"sequence":42,"stream":"$S","type":"focus"})"},
        {"focus out of range",
         R"({"type":"focus","stream":"$S","sequence":0,"focus":{"kind":"password","nodeId":9007199254740992,"length":2}})",
         "invalid focus node", ""},
        {"video of the viewer's direction", R"({"type":"canvas-video","stream":"$S","id":"$S","signal":{"kind":"answer","sdp":"v=0"}})",
         "视频信令方向无效。", ""},
        {"not JSON", "{", "?", ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto handled = co_await emit(page, with_stream(c.payload));
      if (c.error.empty()) {
        EXPECT_TRUE(handled.ok()) << (handled.ok() ? "" : handled.error().message());
        CO_ASSERT(handled.ok());
        EXPECT_EQ(*handled ? common::json::write(**handled) : "", with_stream(c.result));
      } else {
        CO_ASSERT(!(handled.ok()));
        if (c.error != "?") {
          EXPECT_EQ(handled.error().message(), c.error);
        }
      }
    }
    // The longest clipboard text passes whole.
    auto longest = co_await emit(page, with_stream(clip("5", units_ok)));
    CO_ASSERT(longest.ok() && *longest);
    EXPECT_EQ((**longest).at("text"), units_ok);
    EXPECT_TRUE(page.active);
  });
}

TEST_F(PageTest, PassesOnTheRecordersOwnEventsFocusAndCopies) {
  run([&]() -> awaitable<void> {
    PageState page = co_await attached();
    auto got = co_await pump(page, has_snapshot);
    const auto ids = node_ids(must(std::move(got), "snapshot"));

    // Typing into the field: a focus report of the control with its value.
    co_await eval(page.session, "document.getElementById('name').focus(), true");
    const dom::formats::Input typed =
        *dom::formats::Input::from_json_value(Value{{"type", "text"}, {"stream", capture_stream.to_string()}, {"text", "hi"}});
    auto text = co_await dom::dispatch_input(page, typed);
    must(std::move(text), "text");
    const auto typed_hi = has("focus", [](const Value& m) { return m["focus"].value("value", "") == "hi"; });
    auto focused = co_await pump(page, typed_hi);
    const Messages focus = must(std::move(focused), "focus");
    EXPECT_EQ(focus.back()["focus"]["nodeId"], ids.at("name"));
    EXPECT_EQ(focus.back()["focus"]["kind"], "control");

    // A DOM change arrives as a recorded event.
    co_await eval(page.session, "document.body.append(document.createElement('p')), true");
    const auto mutation = has("event", [](const Value& m) {
      return common::json::parse_json_value(m["event"].get<std::string>())->value("type", -1) == 3;
    });
    auto changed = co_await pump(page, mutation);
    must(std::move(changed), "mutation");

    // A copy the page makes on a click goes to the viewer with the recorder's request number.
    auto copy = co_await dom::click(page, "left", ids.at("copy"), 0.5, 0.5);
    must(std::move(copy), "click copy");
    const auto clipboard_seen = has("clipboard");
    auto copied = co_await pump(page, clipboard_seen);
    const Messages clipboard = must(std::move(copied), "clipboard");
    for (const auto& m : clipboard)
      if (m["type"] == "clipboard") {
        EXPECT_EQ(m["text"], "hi");
        EXPECT_GE(m["sequence"].get<std::uint64_t>(), 1u);
        EXPECT_EQ(m["stream"], capture_stream.to_string());
      }
  });
}

TEST_F(PageTest, AReloadEndsThePageState) {
  run([&]() -> awaitable<void> {
    PageState page = co_await attached();
    co_await eval(page.session, "setTimeout(() => location.reload()), true");
    const std::function<bool(const Messages&)> never = [](const Messages&) { return false; };
    auto got = co_await pump(page, never);
    EXPECT_EQ(got.ok() ? "" : got.error().message(), "page navigated; capture must be attached again");
    EXPECT_FALSE(page.active);
    const dom::formats::Input typed =
        *dom::formats::Input::from_json_value(Value{{"type", "text"}, {"stream", capture_stream.to_string()}, {"text", "a"}});
    auto sent = co_await dom::dispatch_input(page, typed);
    EXPECT_EQ(sent.ok() ? "" : sent.error().message(), "page capture inactive");
  });
}

// Events that come during a command wait in the session; the focus report
// moves them into the page queue in front of its message, within its limits.
TEST_F(PageTest, FocusReportKeepsThePageQueueWithinItsLimits) {
  run([&]() -> awaitable<void> {
    PageState page = co_await attached();
    co_await eval(page.session, "__ovBridge.stop(), true");
    page.session.take_events();
    const std::vector<std::size_t> prequeued = {1018, 1020};
    for (const std::size_t queued : prequeued) {
      SCOPED_TRACE(queued);
      page.page_events.clear();
      page.active = true;
      for (std::size_t i = 0; i < queued; ++i) page.page_events.push_back(dom::MessageItem{Value(i)});
      co_await eval(page.session, "console.log(1), console.log(2), console.log(3), console.log(4), true");
      EXPECT_EQ(page.session.queued_events(), 4u);
      page.input_sequence = 3;
      auto reported = co_await dom::report_focus(page, 7);
      if (queued == 1018) {
        EXPECT_TRUE(reported.ok()) << (reported.ok() ? "" : reported.error().message());
        CO_ASSERT(reported.ok());
        EXPECT_EQ(page.page_events.size(), 1023u);
    CO_ASSERT(page.page_events.size() == 1023u);
        EXPECT_EQ(std::get<dom::EventItem>(page.page_events[1018]).event.method, "Runtime.consoleAPICalled");
        EXPECT_EQ(std::get<dom::EventItem>(page.page_events[1021]).sequence, 3u);
        const Value& focus = std::get<dom::MessageItem>(page.page_events[1022]).message;
        EXPECT_EQ(focus["type"], "focus");
        EXPECT_EQ(focus["sequence"], 7);
        EXPECT_EQ(page.input_sequence, 7u);
        EXPECT_TRUE(page.active);
      } else {
        EXPECT_EQ(reported.ok() ? "" : reported.error().message(),
                  "page event queue full; capture must be attached again");
        EXPECT_EQ(page.page_events.size(), 1020u);
        EXPECT_EQ(std::get<dom::MessageItem>(page.page_events.back()).message, Value(1019));
        EXPECT_EQ(page.session.queued_events(), 0u);
        EXPECT_EQ(page.input_sequence, 3u);
        EXPECT_FALSE(page.active);
      }
    }
  });
}

TEST_F(PageTest, AFocusReportWithoutRecorderFailsWithTheReadersError) {
  run([&]() -> awaitable<void> {
    PageState page = co_await attached();
    co_await eval(page.session, "delete window.__ovBridge, true");
    auto reported = co_await dom::report_focus(page, 1);
    EXPECT_FALSE(reported.ok());
    EXPECT_FALSE(page.session.failed());
  });
}

}  // namespace
}  // namespace page_rig
