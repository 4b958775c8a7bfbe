// Message builders and checks of the workspace formats that the shared vectors
// do not reach: answers built by the desktop, limits too large for a vector
// file, and the rules that need more than one record.
#include <gtest/gtest.h>

#include <string>

#include "bridge/formats/application_capture.hpp"
#include "bridge/formats/dialogs.hpp"
#include "bridge/formats/dom/focus.hpp"
#include "bridge/formats/menus.hpp"
#include "bridge/formats/session.hpp"
#include "bridge/formats/styles.hpp"
#include "bridge/formats/window_resize.hpp"

namespace bridge {
// Its own namespace: the file shares its unit with the rest of the program.
namespace records_cases {
namespace {

namespace j = common::json;
using j::Value;

const j::Uuid stream = *j::Uuid::parse("6F1C2A3B-4D5E-4F60-8A71-92B3C4D5E6F7");
const std::string stream_text = "6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7";
const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 code units

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SessionMessages, UnreadableCommandsAreAnsweredByTheirIdAndType) {
  struct Case {
    const char* input;
    const char* answer;
  } cases[] = {
      {R"({"type":"application-detach","id":"6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7","x":1})",
       R"({"id":"6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7","message":{"message":"unknown field `x`, expected `id`","type":"error"},"type":"application-message"})"},
      {R"({"id":"{6F1C2A3B-4D5E-4F60-8A71-92B3C4D5E6F7}"})",
       R"({"id":"6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7","message":{"message":"missing field `type`","type":"error"},"type":"application-message"})"},
      {R"({"type":"discover-apps"})", R"({"message":"missing field `refresh`","type":"error"})"},
      {R"({"type":"application-open","id":7,"applicationId":"stream:desktop","mode":"dom"})",
       R"({"message":"invalid type: integer `7`, expected a formatted UUID string","state":"offline","type":"state"})"},
      {R"({"type":"application-open","id":"6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7","applicationId":"x","mode":"tv"})",
       R"({"id":"6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7","message":{"message":"unknown variant `tv`, expected `stream` or `dom`","state":"offline","type":"state"},"type":"application-message"})"},
      {R"([])", R"({"message":"missing field `type`","type":"error"})"},
  };
  for (const auto& c : cases) {
    auto value = j::parse_json_value(c.input);
    ASSERT_TRUE(value.ok());
    auto command = session::formats::Command::from_json_value(*value);
    ASSERT_FALSE(command.ok()) << c.input;
    EXPECT_EQ(j::write(session::formats::unreadable_answer(*value, command.error()).message), c.answer) << c.input;
  }
}

TEST(SessionMessages, TextsAreCutToFiveHundredCharactersNeverInsideOne) {
  const std::string long_text = repeat(astral, 499) + "ab" + repeat(astral, 10);
  const Value state = session::formats::state_event(long_text);
  EXPECT_EQ(state["message"].get<std::string>(), repeat(astral, 499) + "a");
  EXPECT_EQ(j::write(session::formats::error_message("x")), R"({"message":"x","type":"error"})");
  const Value result = application_capture::formats::operation_result(stream, false, repeat("é", 600));
  EXPECT_EQ(result["message"].get<std::string>(), repeat("é", 500));
}

TEST(SessionMessages, WrappedMessagesLeaveWithSortedMembers) {
  const Value ready = session::formats::application_ready("stream:desktop", session::formats::ApplicationMode::dom, true);
  EXPECT_EQ(j::write(session::formats::application_message(stream, ready)),
            R"({"id":")" + stream_text +
                R"(","message":{"applicationId":"stream:desktop","dom":true,"mode":"dom","type":"application-ready"},"type":"application-message"})");
  EXPECT_EQ(j::write(application_capture::formats::operation_result(stream, true, "ignored")),
            R"({"id":")" + stream_text + R"(","message":"","ok":true,"type":"operation-result"})");
  EXPECT_EQ(j::write(application_capture::formats::reset_message(stream)), R"({"stream":")" + stream_text + R"(","type":"reset"})");
  EXPECT_EQ(j::write(application_capture::formats::tabs_message("p1", {{"p1", false, "Home"}, {"t2", true, "Docs"}})),
            R"({"active":"p1","tabs":[{"id":"p1","kind":"application","site":"","title":"Home"},)"
            R"({"id":"t2","kind":"browser","site":"","title":"Docs"}],"type":"tabs"})");
}

TEST(SessionMessages, IconsAreCarriedWhileTheirSumFits) {
  const std::string big(1500000, 'a'), mid(700000, 'b'), small(500000, 'c');
  std::vector<session::formats::ApplicationEntry> entries = {
      {"stream:" + std::string(32, '1'), "One", false, true, big},
      {"stream:" + std::string(32, '2'), "Two", true, false, mid},    // 2200000 would pass the budget
      {"stream:" + std::string(32, '3'), "Three", false, false, small},  // 2000000 fits
      {"stream:" + std::string(32, '4'), "Four", false, false, std::nullopt},
  };
  const Value m = session::formats::stream_applications(entries, std::nullopt);
  ASSERT_EQ(m["applications"].size(), 4u);
  EXPECT_TRUE(m["applications"][0].contains("icon"));
  EXPECT_FALSE(m["applications"][1].contains("icon"));
  EXPECT_TRUE(m["applications"][2].contains("icon"));
  EXPECT_FALSE(m["applications"][3].contains("icon"));
  EXPECT_FALSE(m.contains("catalog"));
  EXPECT_EQ(session::formats::stream_applications({}, stream)["catalog"], stream_text);
}

TEST(SessionMessages, PageCommandTypesAndPinnedNames) {
  // What the session admits: the command reads as a page command, and is one a viewer may send.
  const auto is_page_message = [](const Value& v) {
    auto page = dom::formats::PageCommand::from_json_value(v);
    return page.ok() && session::formats::is_page_message(*page);
  };
  for (const char* type : {"key", "text", "click", "hover", "scroll", "selection", "contextmenu", "sync", "select",
                           "file-upload", "native-menu", "canvas-video", "resize-window", "respond-dialog",
                           "directory-picker"})
    EXPECT_TRUE(is_page_message(Value{{"type", type}})) << type;
  for (const Value& v : {Value{{"type", "open"}}, Value{{"type", "operation"}}, Value{{"type", "Key"}},
                         Value{{"type", 1}}, Value::object(), Value(nullptr), Value("key")})
    EXPECT_FALSE(is_page_message(v)) << v.dump();
  EXPECT_TRUE(session::formats::is_pinned_match("Google Chrome"));
  EXPECT_TRUE(session::formats::is_pinned_match("MSEDGE.EXE.exe"));
  EXPECT_TRUE(session::formats::is_pinned_match("claude"));
  EXPECT_FALSE(session::formats::is_pinned_match("chromium"));
  EXPECT_FALSE(session::formats::is_pinned_match("chrome.exe.bak"));
}

TEST(PageFormats, FocusLimitsCountUtf16Units) {
  auto control = [](std::string value) { return dom::formats::Focus(dom::formats::ControlFocus{1, std::move(value), std::nullopt}); };
  EXPECT_TRUE(dom::formats::check_focus(control(std::string(1000000, 'a'))).ok());
  EXPECT_EQ(dom::formats::check_focus(control(std::string(1000001, 'a'))).error().message(), "invalid control focus");
  EXPECT_EQ(dom::formats::check_focus(control(std::string(999999, 'a') + astral)).error().message(), "invalid control focus");
  EXPECT_EQ(j::write(dom::formats::focus_message(stream, 7, control("v"))),
            R"({"focus":{"kind":"control","nodeId":1,"selection":null,"value":"v"},"sequence":7,"stream":")" +
                stream_text + R"(","type":"focus"})");
}

TEST(PageFormats, PageMessagesOfAnotherStreamFormAreNotTheCapture) {
  EXPECT_TRUE(dom::formats::is_capture_stream(Value{{"stream", stream_text}}, stream));
  std::string upper = stream_text;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(dom::formats::is_capture_stream(Value{{"stream", upper}}, stream));
  EXPECT_FALSE(dom::formats::is_capture_stream(Value{{"type", "focus"}}, stream));
  EXPECT_FALSE(dom::formats::is_capture_stream(Value("x"), stream));
}

// A recorder event goes on as the page wrote it, moved through and never
// copied: the viewer's message holds the payload's own event text, and a
// stream written otherwise than lower case, or the array form, stays as it came.
TEST(PageFormats, TheRecorderEventIsMovedThroughNotCopied) {
  const std::string event = R"({ "type": 3, "timestamp": 1, "data": {"source": 0, "text": ")" + std::string(4096, 'x') + R"("} })";
  const std::string upper = "6F1C2A3B-4D5E-4F60-8A71-92B3C4D5E6F7";
  for (const bool as_array : {false, true}) {
    SCOPED_TRACE(as_array ? "array form" : "object form");
    Value payload = as_array ? Value::array({"event", upper, event}) : Value{{"type", "event"}, {"stream", upper}, {"event", event}};
    const std::string expected = j::write(payload);
    const char* bytes = (as_array ? payload[2] : payload["event"]).get_ref<const std::string&>().data();
    auto message = dom::formats::event_message(std::move(payload), stream);
    ASSERT_TRUE(message.ok()) << message.error().message();
    EXPECT_EQ(j::write(*message), expected);
    EXPECT_EQ((as_array ? (*message)[2] : (*message)["event"]).get_ref<const std::string&>().data(), bytes)
        << "the event text was copied";
  }
}

TEST(PageFormats, SelectionTextIsDeclarationOrder) {
  EXPECT_EQ(dom::formats::Selection(dom::formats::ControlSelection{3, 7, dom::formats::Direction::backward}).to_json(),
            R"({"start":3,"end":7,"direction":"backward"})");
  EXPECT_EQ(dom::formats::Selection(dom::formats::DomSelection{{12, 0}, {12, 0}}).to_json(),
            R"({"anchor":{"nodeId":12,"offset":0},"focus":{"nodeId":12,"offset":0}})");
}

TEST(StyleFormats, CssTotalIsCountedOverAllSheets) {
  auto sheets = [](std::size_t first, std::size_t second) {
    return Value::array({Value{{"nodeId", 1}, {"css", std::string(first, 'a')}, {"media", ""}, {"disabled", false}},
                         Value{{"nodeId", 2}, {"css", std::string(second, 'b')}, {"media", ""}, {"disabled", true}}});
  };
  EXPECT_TRUE(styles::parse_styles(sheets(12582912 - 100, 100)).ok());
  EXPECT_EQ(styles::parse_styles(sheets(12582912 - 100, 101)).error().message(), "invalid styles");
  EXPECT_EQ(j::write(styles::styles_message(stream, Value::array())),
            R"({"sheets":[],"stream":")" + stream_text + R"(","type":"styles"})");
}

menus::Menu sample_menu() {
  using K = menus::Kind;
  return menus::Menu{stream,
                     {{"0", "", "Edit", K::submenu, true, false, ""},
                      {"1", "0", "Copy", K::normal, true, false, "Ctrl+C"},
                      {"2", "0", "-", K::separator, true, false, ""},
                      {"3", "", "Off", K::submenu, false, false, ""},
                      {"4", "3", "Hidden", K::normal, true, false, ""},
                      {"5", "9", "Orphan", K::normal, true, false, ""},
                      {"6", "7", "Loop", K::radio, true, false, ""},
                      {"7", "6", "Loop", K::checkbox, true, false, ""},
                      {"8", "", "Off", K::checkbox, false, true, ""}}};
}

TEST(MenuFormats, OnlyEnabledLeafEntriesUnderEnabledParentsCanBeChosen) {
  const auto menu = sample_menu();
  EXPECT_TRUE(menus::is_choosable(menu, "1"));
  for (const char* id : {"0", "2", "4", "5", "6", "7", "8", "99"}) EXPECT_FALSE(menus::is_choosable(menu, id)) << id;
}

TEST(MenuFormats, MessagesLeaveWithSortedMembers) {
  menus::Menu menu{stream, {{"0", "", "Copy", menus::Kind::normal, true, false, "Ctrl+C"}}};
  EXPECT_EQ(j::write(menus::menu_message(stream, &menu)),
            R"({"menu":{"id":")" + stream_text +
                R"(","items":[{"accelerator":"Ctrl+C","checked":false,"enabled":true,"id":"0","label":"Copy","parent":"","type":"normal"}]},"stream":")" +
                stream_text + R"(","type":"native-menu"})");
  EXPECT_EQ(j::write(menus::menu_message(stream, nullptr)), R"({"menu":null,"stream":")" + stream_text + R"(","type":"native-menu"})");
}

TEST(DialogFormats, DialogTextsAreCutByCharacters) {
  const Value params{{"type", "prompt"}, {"message", repeat(astral, 10001)}, {"defaultPrompt", repeat("p", 1200)}};
  auto dialog = dialogs::dialog_object(stream, params);
  ASSERT_TRUE(dialog.ok());
  EXPECT_EQ((*dialog)["message"].get<std::string>(), repeat(astral, 10000));
  EXPECT_EQ((*dialog)["defaultPrompt"].get<std::string>(), repeat("p", 1000));
  auto bare = dialogs::dialog_object(stream, Value{{"type", "alert"}, {"message", 3}});
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(j::write(dialogs::dialog_message(stream, *bare)),
            R"({"dialog":{"defaultPrompt":"","id":")" + stream_text + R"(","kind":"alert","message":""},"stream":")" +
                stream_text + R"(","type":"dialog"})");
  EXPECT_EQ(dialogs::dialog_object(stream, Value{{"type", "print"}}).error().message(), "invalid dialog");
}

TEST(WindowFormats, AnswersAndStreamsLeaveWithSortedMembers) {
  const window_resize::formats::Request request{stream, 0, 100, 100};
  EXPECT_EQ(window_resize::formats::check_request(request).error().message(), "尺寸请求序号无效。");
  EXPECT_EQ(j::write(window_resize::formats::window_resized(request, window_resize::formats::Failed{"尺寸请求序号无效。"})),
            R"({"result":{"message":"尺寸请求序号无效。","status":"failed"},"sequence":0,"stream":")" + stream_text +
                R"(","type":"window-resized"})");
  EXPECT_EQ(j::write(window_resize::formats::ResizeResult(window_resize::formats::Resized{800, 600}).to_json_value()),
            R"({"height":600,"status":"resized","width":800})");
  EXPECT_EQ(j::write(window_resize::formats::window_stream("https://s.test/#a", std::nullopt)),
            R"({"type":"window-stream","url":"https://s.test/#a"})");
  EXPECT_EQ(j::write(window_resize::formats::window_stream("https://s.test/", window_resize::formats::Binding{stream, 4194305})),
            R"({"resize":{"stream":")" + stream_text + R"(","window":"window:4194305:0"},"type":"window-stream","url":"https://s.test/"})");
}

}  // namespace
}  // namespace records_cases
}  // namespace bridge
