// JavaScript dialogs and the viewer's control commands on the fixture page in
// headless Chromium: the dialog messages, answers, the input a dialog
// interrupted, dialogs that open right after another, and the routing checks.
#include "bridge/sources/devtools/page_control.hpp"
#include "bridge/sources/devtools/page_input.hpp"

#include "bridge/sources/tests/page_control_json.hpp"
#include "bridge/sources/tests/page_rig.hpp"

namespace page_rig {
// Its own namespace: the file shares its unit with the rest of the program.
namespace page_dialogs_cases {
namespace {

namespace dom = bridge::dom;

bool shown(const Value& m) { return m["dialog"].is_object(); }
bool two_dialog_messages(const Messages& m) {
  return std::count_if(m.begin(), m.end(), [](const Value& v) { return v["type"] == "dialog"; }) == 2;
}

awaitable<Value> next_dialog(PageState& page) {
  const auto dialog_shown = has("dialog", shown);
  auto got = co_await pump(page, dialog_shown);
  Messages messages = must(std::move(got), "dialog shown");
  co_return messages.back()["dialog"];
}

Value respond(const Value& dialog, bool accept, std::string prompt = "") {
  return Value{{"type", "respond-dialog"},
               {"stream", capture_stream.to_string()},
               {"dialogId", dialog.at("id")},
               {"accept", accept},
               {"promptText", std::move(prompt)}};
}

std::string error_of(const Result<void>& r) { return r.ok() ? "" : r.error().message(); }

TEST_F(PageTest, AnAlertOnMouseDownDefersTheReleaseUntilItIsAnswered) {
  run([&]() -> awaitable<void> {
    Attached a = co_await attach_with_ids(attached());
    PageState& page = a.page;
    must(co_await dom::click(page, "left", a.ids.at("alert-down"), 0.5, 0.5), "click");
    CO_ASSERT(page.deferred_command);
    EXPECT_EQ(page.deferred_command->method, "Input.dispatchMouseEvent");
    EXPECT_EQ(page.deferred_command->params["type"], "mouseReleased");
    EXPECT_EQ(page.deferred_command->params["clickCount"], 1);
    EXPECT_EQ(page.deferred_command->params["button"], "left");

    const Value dialog = co_await next_dialog(page);
    EXPECT_EQ(dialog["kind"], "alert");
    EXPECT_EQ(dialog["message"], "down");
    EXPECT_EQ(dialog["defaultPrompt"], "");
    EXPECT_EQ(page.dialogs->dialog->to_string(), dialog["id"]);

    const dom::formats::Input a_key = *dom::formats::Input::from_json_value(
        Value{{"type", "key"}, {"stream", capture_stream.to_string()}, {"key", "a"}, {"modifiers", 0}});
    auto key = co_await dom::dispatch_input(page, a_key);
    EXPECT_EQ(error_of(key), "page waiting for dialog response");

    must(co_await test_support::handle_control(page, respond(dialog, true)), "respond");
    EXPECT_EQ(page.outgoing.size(), 1u);
    CO_ASSERT(page.outgoing.size() == 1u);
    EXPECT_EQ(common::json::write(page.outgoing.front()),
              R"({"dialog":null,"stream":")" + capture_stream.to_string() + R"(","type":"dialog"})");
    EXPECT_FALSE(page.dialogs->dialog);

    // The page's own closing gives the dialog-closed message a second time,
    // sends the held release and reports the focus.
    auto got = co_await pump(page, two_dialog_messages);
    must(std::move(got), "closed");
    EXPECT_FALSE(page.deferred_command);
    EXPECT_TRUE(std::any_of(page.page_events.begin(), page.page_events.end(), [](const dom::PageItem& item) {
      const auto* m = std::get_if<dom::MessageItem>(&item);
      return m && m->message["type"] == "focus";
    }));
    EXPECT_EQ(co_await eval(page.session, "downClicks"), 1);
    EXPECT_TRUE(page.active);
  });
}

TEST_F(PageTest, APromptTakesItsTextWithinTheLimit) {
  run([&]() -> awaitable<void> {
    Attached a = co_await attach_with_ids(attached());
    PageState& page = a.page;
    must(co_await dom::click(page, "left", a.ids.at("prompt"), 0.5, 0.5), "click");
    const Value dialog = co_await next_dialog(page);
    EXPECT_EQ(dialog["kind"], "prompt");
    EXPECT_EQ(dialog["message"], "name?");
    EXPECT_EQ(dialog["defaultPrompt"], "abc");

    const std::string over = std::string(1999, 'x') + "😀";  // 2,001 UTF-16 units
    EXPECT_EQ(error_of(co_await test_support::handle_control(page, respond(dialog, true, over))), "对话框已失效。");
    Value stale = dialog;
    stale["id"] = other_stream.to_string();
    EXPECT_EQ(error_of(co_await test_support::handle_control(page, respond(stale, true, "abc"))), "对话框已失效。");
    EXPECT_TRUE(page.session.dialog_open());
    EXPECT_TRUE(page.dialogs->dialog);
    EXPECT_TRUE(page.outgoing.empty());

    must(co_await test_support::handle_control(page, respond(dialog, true, "abc")), "respond");
    // Answering again, now that it closed, is refused.
    EXPECT_EQ(error_of(co_await test_support::handle_control(page, respond(dialog, true, "abc"))), "对话框已失效。");
    auto got = co_await pump(page, two_dialog_messages);
    must(std::move(got), "closed");
    EXPECT_EQ(co_await eval(page.session, "prompted"), "abc");
  });
}

// A dialog that opens right after another, from the same handler or from the
// release that the first one held back, is shown in turn; the capture goes on.
TEST_F(PageTest, DialogsOneAfterAnotherAreShownInTurn) {
  run([&]() -> awaitable<void> {
    Attached a = co_await attach_with_ids(attached());
    PageState& page = a.page;

    must(co_await dom::click(page, "left", a.ids.at("confirm-alert"), 0.5, 0.5), "click");
    const Value confirm = co_await next_dialog(page);
    EXPECT_EQ(confirm["kind"], "confirm");
    must(co_await test_support::handle_control(page, respond(confirm, true)), "respond confirm");
    const Value then = co_await next_dialog(page);
    EXPECT_EQ(then["kind"], "alert");
    EXPECT_EQ(then["message"], "then");
    EXPECT_NE(then["id"], confirm["id"]);
    must(co_await test_support::handle_control(page, respond(then, true)), "respond alert");
    const auto focus_seen = has("focus");
    auto settled = co_await pump(page, focus_seen);
    must(std::move(settled), "focus after the second dialog");
    EXPECT_EQ(co_await eval(page.session, "confirmed"), true);

    must(co_await dom::click(page, "left", a.ids.at("alerts-down-up"), 0.5, 0.5), "click");
    const Value down = co_await next_dialog(page);
    EXPECT_EQ(down["message"], "down");
    must(co_await test_support::handle_control(page, respond(down, true)), "respond down");
    const Value up = co_await next_dialog(page);
    EXPECT_EQ(up["message"], "up");
    must(co_await test_support::handle_control(page, respond(up, true)), "respond up");
    auto after = co_await pump(page, focus_seen);
    must(std::move(after), "focus after the last dialog");
    EXPECT_TRUE(page.active);
    EXPECT_FALSE(page.session.failed());
    EXPECT_FALSE(page.session.dialog_open());
  });
}

TEST_F(PageTest, ControlCommandsAreRoutedAfterTheStreamCheck) {
  run([&]() -> awaitable<void> {
    PageState page = co_await attached();
    co_await eval(page.session, "window.__ovBridge.video = (c) => { window.lastVideo = c; }, true");
    const std::string s = capture_stream.to_string();
    const auto command = [&](std::string json) {
      for (std::size_t at; (at = json.find("$S")) != std::string::npos;) json.replace(at, 2, s);
      return *common::json::parse_json_value(json);
    };
    std::string upper = s;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    const std::vector<std::pair<Value, std::string>> refused = {
        {command(R"({"type":"canvas-video","stream":")" + upper + R"(","id":"$S","signal":{"kind":"stop"}})"), "画面已失效。"},
        {command(R"({"type":"canvas-video","id":"$S","signal":{"kind":"stop"}})"), "画面已失效。"},
        {command(R"({"type":"respond-dialog","stream":7})"), "画面已失效。"},
        {command(R"({"type":"canvas-video","stream":"$S","id":"$S","signal":{"kind":"offer","sdp":"v=0","tracks":[],"stun":null}})"),
         "视频信令方向无效。"},
        {command(R"({"type":"respond-dialog","stream":"$S","dialogId":"$S","accept":true,"promptText":""})"), "对话框已失效。"},
        {command(R"({"type":"file-upload","stream":"$S","id":"$S","sequence":-1,"action":{"kind":"end"}})"), "invalid sequence"},
        {command(R"({"type":"file-upload","stream":"$S","id":"$S","sequence":1.5,"action":{"kind":"end"}})"), "invalid sequence"},
        {command(R"({"type":"file-upload","stream":"$S","id":"$S","sequence":1.0,"action":{"kind":"end"}})"), "invalid sequence"},
        {command(R"({"type":"file-upload","stream":"$S","id":"$S","sequence":"1","action":{"kind":"end"}})"), "invalid sequence"},
        {command(R"({"type":"file-upload","stream":"$S","id":"$S","action":{"kind":"end"}})"), "invalid sequence"},
        {command(R"({"type":"file-upload","stream":"$S","id":"x","sequence":1,"action":{"kind":"end"}})"), "?"},
    };
    for (const auto& [c, error] : refused) {
      auto handled = co_await test_support::handle_control(page, c);
      EXPECT_FALSE(handled.ok()) << common::json::write(c);
      if (!handled.ok() && error != "?") {
        EXPECT_EQ(handled.error().message(), error) << common::json::write(c);
      }
    }
    EXPECT_TRUE(page.outgoing.empty());

    const Value stop = command(R"({"type":"canvas-video","stream":"$S","id":"$S","signal":{"kind":"stop"}})");
    must(co_await test_support::handle_control(page, stop), "stop");
    EXPECT_EQ(co_await eval(page.session, "lastVideo"), stop);
    EXPECT_TRUE(page.outgoing.empty());

    // Without a dialog state, what is not video has nowhere to go.
    page.dialogs.reset();
    auto unready = co_await test_support::handle_control(
        page, command(R"({"type":"respond-dialog","stream":"$S","dialogId":"$S","accept":true,"promptText":""})"));
    EXPECT_EQ(error_of(unready), "文件选择尚未就绪。");

    page.active = false;
    EXPECT_EQ(error_of(co_await test_support::handle_control(page, stop)), "画面已失效。");
  });
}

}  // namespace
}  // namespace page_dialogs_cases
}  // namespace page_rig
