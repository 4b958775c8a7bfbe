// What Chromium cannot be made to do, against the scripted DevTools peer: a
// deferred input answered with an error, a fresh session that breaks in the
// middle of a teardown, and the exact commands of a teardown.
#include <gtest/gtest.h>

#include <algorithm>

#include "bridge/sources/devtools/page_control.hpp"
#include "bridge/sources/devtools/page_input.hpp"
#include "bridge/sources/devtools/teardown.hpp"
#include "bridge/sources/tests/page_control_json.hpp"
#include "common/json/json.hpp"
#include "tests/support/co_assert.hpp"
#include "tests/support/devtools_peer.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/run.hpp"

namespace bridge::dom {
namespace {

namespace asio = boost::asio;
using boost::asio::awaitable;
using common::json::Value;
using Entry = test_support::DevToolsPeer::Entry;

const Uuid stream = *Uuid::parse("6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7");

Entry evaluates_to(Value value) { return Entry{{"reply", {{"result", {{"type", "x"}, {"value", std::move(value)}}}}}}; }

awaitable<PageState> page_on(const test_support::DevToolsPeer& peer) {
  auto session = co_await cdp::connect_page(peer.ws("/devtools/page/A"));
  if (!session) throw std::runtime_error(session.error().chain());
  PageState page{.session = std::move(*session), .address = peer.ws("/devtools/page/A"), .stream = stream};
  page.dialogs.emplace(std::filesystem::temp_directory_path() / "orvella-page-peer-uploads");
  page.active = true;
  co_return page;
}

std::vector<std::string> methods(const test_support::DevToolsPeer& peer) {
  std::vector<std::string> out;
  for (const auto& entry : peer.entries("command")) out.push_back(entry["method"].get<std::string>());
  return out;
}

// The key's release waits behind the dialog its press opened; the press's late
// answer is an error, which ends the dialog's answer and the session, and
// leaves the dialog recorded.
TEST(PagePeer, ARejectedDeferredInputFailsTheDialogAnswer) {
  const Entry opening = {{"method", "Page.javascriptDialogOpening"},
                         {"params", {{"type", "alert"}, {"message", "m"}, {"url", ""}, {"hasBrowserHandler", false}}}};
  const Entry closed = {{"method", "Page.javascriptDialogClosed"}, {"params", {{"result", true}, {"userInput", ""}}}};
  test_support::DevToolsPeer peer(Entry{
      {"ws",
       {{"/devtools/page/A",
         {{"commands",
           {{"Runtime.evaluate", Entry::array({evaluates_to(stream.to_string())})},
            {"Input.dispatchKeyEvent", Entry::array({Entry{{"event", opening}}})},
            {"Page.handleJavaScriptDialog",
             Entry::array({Entry{{"answer", "Input.dispatchKeyEvent"}, {"error", {{"code", -32000}, {"message", "no"}}}},
                           Entry{{"event", closed}}, Entry{{"reply", Entry::object()}}})}}}}}}}});
  asio::io_context io;
  test_support::run(io, [&]() -> awaitable<void> {
    PageState page = co_await page_on(peer);
    const formats::Input key = *formats::Input::from_json_value(
        *common::json::parse_json_value(R"({"type":"key","stream":")" + stream.to_string() + R"(","key":"a","modifiers":0})"));
    auto sent = co_await dispatch_input(page, key);
    EXPECT_TRUE(sent.ok());
    CO_ASSERT(page.deferred_command.has_value());
    EXPECT_EQ(page.deferred_command->params["type"], "keyUp");

    auto event = co_await cdp::next_event(page.session);
    CO_ASSERT(event.ok());
    EventItem item{std::move(*event), 0};
    auto shown = co_await handle_page_event(page, std::move(item));
    CO_ASSERT(shown.ok() && shown->has_value());
    const Value dialog = (**shown)["dialog"];
    const Value reply{{"type", "respond-dialog"}, {"stream", stream.to_string()}, {"dialogId", dialog["id"]},
                      {"accept", true},           {"promptText", ""}};
    auto answered = co_await test_support::handle_control(page, reply);
    EXPECT_EQ(answered.ok() ? "" : answered.error().message(), "page debug command failed or timed out");
    EXPECT_TRUE(page.session.failed());
    EXPECT_TRUE(page.dialogs->dialog.has_value());
    EXPECT_TRUE(page.outgoing.empty());
    co_await cdp::close(std::move(page.session));
  });
}

TEST(PagePeer, TeardownWithNothingPendingStopsAndSwitchesInterceptionOff) {
  test_support::DevToolsPeer peer(Entry{
      {"ws",
       {{"/devtools/page/A",
         {{"commands",
           {{"Runtime.evaluate", Entry::array({evaluates_to(true)})}, {"*", Entry::array({Entry{{"reply", Entry::object()}}})}}}}}}}});
  asio::io_context io;
  test_support::run(io, [&]() -> awaitable<void> {
    PageState page = co_await page_on(peer);
    page.outgoing.push_back(Value("never delivered"));
    co_await detach_capture(std::move(page));
  });
  ASSERT_TRUE(peer.wait_for("closed", 2));
  EXPECT_EQ(peer.entries("open").size(), 2u);
  const auto commands = peer.entries("command");
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0]["method"], "Runtime.evaluate");
  EXPECT_EQ(commands[0]["params"]["expression"], stop_expression(stream));
  EXPECT_EQ(commands[1]["method"], "Page.setInterceptFileChooserDialog");
  EXPECT_EQ(commands[1]["params"], (Entry{{"enabled", false}}));
}

TEST(PagePeer, TeardownOfAPageThatIsNoLongerOursSendsNothingMore) {
  test_support::DevToolsPeer peer(
      Entry{{"ws", {{"/devtools/page/A", {{"commands", {{"Runtime.evaluate", Entry::array({evaluates_to(false)})}}}}}}}});
  asio::io_context io;
  test_support::run(io, [&]() -> awaitable<void> {
    PageState page = co_await page_on(peer);
    page.dialogs->chooser = RoutedChooser{stream, 5};
    page.dialogs->dialog = stream;
    co_await detach_capture(std::move(page));
  });
  ASSERT_TRUE(peer.wait_for("closed", 2));
  EXPECT_EQ(methods(peer), std::vector<std::string>{"Runtime.evaluate"});
}

// The fresh session breaks on the chooser's answer: the teardown passes over
// what is left, closes both connections and returns.
TEST(PagePeer, TeardownGoesOnWhenTheFreshSessionBreaks) {
  test_support::DevToolsPeer peer(Entry{
      {"ws",
       {{"/devtools/page/A",
         {{"commands",
           {{"Runtime.evaluate", Entry::array({evaluates_to(true)})},
            {"DOM.setFileInputFiles", Entry::array({Entry{{"end", true}}})},
            {"*", Entry::array({Entry{{"reply", Entry::object()}}})}}}}}}}});
  asio::io_context io;
  test_support::run(io, [&]() -> awaitable<void> {
    PageState page = co_await page_on(peer);
    page.dialogs->chooser = RoutedChooser{stream, 77};
    page.dialogs->dialog = stream;
    co_await detach_capture(std::move(page));
  });
  ASSERT_TRUE(peer.wait_for("closed", 2));
  const auto commands = peer.entries("command");
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[1]["method"], "DOM.setFileInputFiles");
  EXPECT_EQ(commands[1]["params"], (Entry{{"backendNodeId", 77}, {"files", Entry::array()}}));
}

// A fresh connection that never answers is given up at the stop limit.
TEST(PagePeer, TeardownGivesUpTheStopAtItsLimit) {
  test_support::DevToolsPeer peer(Entry{{"ws", {{"/devtools/page/A", {{"commands", Entry::object()}}}}}});
  asio::io_context io;
  std::string err;
  test_support::run(io, [&]() -> awaitable<void> {
    PageState page = co_await page_on(peer);
    testing::internal::CaptureStderr();
    const auto limit = std::chrono::milliseconds(200);
    const auto started = std::chrono::steady_clock::now();
    co_await detach_capture(std::move(page), TeardownOptions{.stop_limit = limit});
    // Given up at this limit, not at the default one.
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::min<std::chrono::steady_clock::duration>(limit + test_support::scaled(std::chrono::milliseconds(1800)),
                                                            default_stop_limit - std::chrono::milliseconds(500)));
    err = testing::internal::GetCapturedStderr();
  });
  EXPECT_EQ(err, "应用采集清理未完成：页面调试连接不可用。\n");
  ASSERT_TRUE(peer.wait_for("closed", 2));
  EXPECT_EQ(methods(peer), std::vector<std::string>{"Runtime.evaluate"});
}

}  // namespace
}  // namespace bridge::dom
