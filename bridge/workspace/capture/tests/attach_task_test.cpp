// The launch and the attach as a session drives them: the real capture task
// with its loop, an "open" operation and a "select" through its input queue,
// and its shutdown, against headless Chromium through the installed helper.
#include <gtest/gtest.h>

#include "bridge/workspace/capture/task.hpp"
#include "bridge/workspace/capture/tests/attach_rig.hpp"
#include "bridge/workspace/capture/tests/entries.hpp"
#include "tests/support/co_assert.hpp"

namespace {

using namespace attach_rig;
using application_capture::ApplicationCapture;

bridge::pending_input::CaptureEntry operation(const std::string& id, Value command) {
  return capture_entries::capture_entry(Value{{"command", std::move(command)}, {"id", id}, {"type", "operation"}});
}

// The capture's messages until the answer to operation `id`.
awaitable<std::vector<Value>> until_answer(ApplicationCapture& capture, const std::string& id) {
  std::vector<Value> got;
  const auto deadline = common::async::Clock::now() + test_support::scaled(40s);
  for (;;) {
    auto next = co_await common::async::with_deadline(deadline, application_capture::next_output(capture));
    if (!next) throw std::runtime_error("no answer to " + id);
    if (std::holds_alternative<application_capture::Ended>(*next)) throw std::runtime_error("capture ended");
    if (auto* answer = std::get_if<application_capture::formats::OperationAnswer>(&*next))
      *next = capture_entries::json(std::move(*answer));
    if (const auto* message = std::get_if<Value>(&*next)) {
      got.push_back(*message);
      if (message->value("type", "") == "operation-result" && message->value("id", "") == id) co_return got;
    }
  }
}

// The messages of the kinds the launch and attach write, in order.
std::vector<std::string> outline(const std::vector<Value>& got) {
  std::vector<std::string> out;
  for (const auto& m : got) {
    const std::string type = m.value("type", "");
    if (type == "state") out.push_back("state:" + m.value("state", ""));
    if (type == "tabs" || type == "reset" || type == "operation-result") out.push_back(type);
  }
  return out;
}

TEST_F(HelperTest, AnOpenedApplicationIsAttachedAndLeftCleanAtShutdown) {
  if (!test_support::chromium_installed()) ORVELLA_SKIP_UNLESS_REQUIRED("no Chromium at /usr/lib/chromium/chromium");
  Browser browser;
  browser.start();
  TempDir folder;
  auto settings = std::make_shared<application_capture::CaptureSettings>();
  settings->observer.pause = 1h;
  settings->launch.focus = [](std::uint32_t) -> awaitable<void> { co_return; };
  const auto entry = chromium_entry(browser.profile.path);
  // The helper sees the browser a moment after its start.
  ASSERT_TRUE(test_support::eventually(
      [&] {
        auto seen = test_support::run(io, platform::verify_application(entry));
        return seen.ok() && seen->process.has_value();
      },
      20s));

  run([&]() -> awaitable<void> {
    ApplicationCapture capture =
        application_capture::spawn_with(io.get_executor(), entry, folder.path, "", settings);
    const std::string open_id = "11111111-2222-4333-8444-555555555555";
    CO_ASSERT(capture.input.push(operation(open_id, Value{{"type", "open"}})));
    const auto opened = co_await until_answer(capture, open_id);
    EXPECT_EQ(outline(opened), (std::vector<std::string>{"state:connecting", "tabs", "reset", "state:recording",
                                                         "operation-result"}))
        << common::json::write(Value(opened));
    std::string stream, tab, address;
    for (const auto& m : opened) {
      if (m.value("type", "") == "reset") stream = m.at("stream").get<std::string>();
      if (m.value("type", "") == "tabs") tab = m.at("active").get<std::string>();
      if (m.value("type", "") == "operation-result") {
        EXPECT_EQ(m.at("ok"), true) << m.dump();
      }
    }
    CO_ASSERT(!stream.empty() && !tab.empty());
    address = "ws://127.0.0.1:" + std::to_string(browser.port) + "/devtools/page/" + tab;
    EXPECT_EQ(co_await look(address, "window.__ovStream"), stream);

    const std::string select_id = "21111111-2222-4333-8444-555555555555";
    Value nope{{"id", "nope"}, {"type", "select"}};
    CO_ASSERT(capture.input.push(operation(select_id, std::move(nope))));
    const auto refused = co_await until_answer(capture, select_id);
    EXPECT_EQ(common::json::write(refused.back()),
              R"({"id":")" + select_id + R"(","message":"窗口已经失效。","ok":false,"type":"operation-result"})");

    co_await application_capture::shutdown(std::move(capture));
    EXPECT_EQ(co_await look(address, "typeof window.__ovStream"), "undefined");
  });
}

}  // namespace
