// The page attach against headless Chromium, with the real recorder bundle,
// the real DevTools client and the installed query helper.
#include <gtest/gtest.h>

#include "bridge/workspace/capture/tests/attach_rig.hpp"
#include "tests/support/co_assert.hpp"

namespace {

using namespace attach_rig;
using application_capture::attach;
using application_capture::attach_or_restore;
using application_capture::CaptureContext;

class AttachTest : public HelperTest {
protected:
  void SetUp() override {
    HelperTest::SetUp();
    if (!test_support::chromium_installed()) ORVELLA_SKIP_UNLESS_REQUIRED("no Chromium at /usr/lib/chromium/chromium");
    browser.start();
  }

  // The capture of this browser, verified, with the browser's page loaded
  // with the test page and listed as the capture's one tab.
  awaitable<void> prepare(Capture& capture) {
    CaptureContext& context = *capture.context;
    EXPECT_TRUE(co_await verified(context));
    CO_ASSERT(context.application.process);
    auto tabs = co_await page_tabs(*context.application.process);
    CO_ASSERT(tabs.size() == 1);
    co_await load(tabs.front().address, std::string(page_url));
    context.tabs = co_await page_tabs(*context.application.process);
  }

  // The helper sees the browser a moment after its start.
  awaitable<bool> verified(CaptureContext& context) {
    std::function<awaitable<bool>()> seen = [&]() -> awaitable<bool> {
      co_await applications::verify_installation(context.application);
      co_return context.application.process.has_value();
    };
    auto waited = test_support::co_eventually(std::move(seen), 20s, 100ms);
    co_return co_await std::move(waited);
  }

  std::shared_ptr<application_capture::CaptureSettings> settings =
      std::make_shared<application_capture::CaptureSettings>();
  TempDir folder;
  Browser browser;
};

std::string stream_of(const Value& reset) { return reset.at("stream").get<std::string>(); }

TEST_F(AttachTest, AttachSendsTabsResetAndRecordingAndTheRecorderMasksPasswords) {
  Capture capture(io, chromium_entry(browser.profile.path), folder.path, settings);
  run([&]() -> awaitable<void> {
    co_await prepare(capture);
    CaptureContext& context = *capture.context;
    const std::string id = context.tabs.front().id;
    const std::uint64_t generation = context.generation;

    auto attached = co_await attach_or_restore(context, id, *capture.viewer);
    CO_ASSERT(attached.ok());
    if (!attached) co_return;

    const auto got = capture.drain();
    CO_ASSERT(got.size() == 3);
    EXPECT_EQ(common::json::write(got[0]),
              R"({"active":")" + id + R"(","tabs":[{"id":")" + id +
                  R"(","kind":"application","site":"","title":"attach fixture"}],"type":"tabs"})");
    EXPECT_EQ(got[1].at("type"), "reset");
    EXPECT_EQ(common::json::write(got[2]), R"({"message":"","state":"recording","type":"state"})");
    CO_ASSERT(context.page);
    EXPECT_EQ(stream_of(got[1]), context.page->stream.to_string());
    EXPECT_TRUE(context.page->active);
    EXPECT_EQ(context.selected, id);
    // Emptied for the old page, then published for the new one.
    EXPECT_EQ(context.generation, generation + 2);
    EXPECT_TRUE(context.page->native.has_value());
    EXPECT_TRUE(context.page->dialogs.has_value());
    EXPECT_EQ(context.page->video_stun, std::nullopt);

    const Value seen = co_await look(context.tabs.front().address, "[window.__ovStream, window.__ovVideo]");
    EXPECT_EQ(seen[0], stream_of(got[1]));
    EXPECT_EQ(common::json::write(seen[1]), R"({"stun":null})");

    const auto recorded = co_await pump(*context.page, has_snapshot);
    const std::string text = recorded_text(recorded);
    EXPECT_NE(text.find("*******"), std::string::npos);
    EXPECT_NE(text.find("visible"), std::string::npos);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    for (const auto& m : recorded) EXPECT_EQ(m.at("stream"), stream_of(got[1]));
  });
}

TEST_F(AttachTest, AnUnknownTabOrAForeignOwnerIsRefusedWhileThePageRecordsOn) {
  Capture capture(io, chromium_entry(browser.profile.path), folder.path, settings);
  run([&]() -> awaitable<void> {
    co_await prepare(capture);
    CaptureContext& context = *capture.context;
    const applications::TabEntry tab = context.tabs.front();
    CO_ASSERT((co_await attach_or_restore(context, tab.id, *capture.viewer)).ok());
    (void)capture.drain();
    const auto stream = context.page->stream;
    const std::uint64_t generation = context.generation;

    auto nope = co_await attach_or_restore(context, "nope", *capture.viewer);
    CO_ASSERT(!nope.ok());
    EXPECT_EQ(nope.error().message(), "窗口已经失效。");

    // An owner that differs in any member of its identity.
    std::vector<applications::TabEntry> foreign(5, tab);
    foreign[0].process.pid += 1;
    foreign[1].process.port += 1;
    foreign[2].process.executable += "x";
    foreign[3].process.started += "0";
    foreign[4].process.inspector = 9229;
    for (const auto& other : foreign) {
      context.tabs = {other};
      auto refused = co_await attach_or_restore(context, other.id, *capture.viewer);
      CO_ASSERT(!refused.ok());
      EXPECT_EQ(refused.error().message(), "应用身份已变化，已拒绝接入。");
    }
    // A tab counted as the controlled browser's, with no browser started.
    context.tabs = {tab};
    context.opened.insert(tab.id);
    auto no_browser = co_await attach_or_restore(context, tab.id, *capture.viewer);
    context.opened.clear();
    CO_ASSERT(!no_browser.ok());
    EXPECT_EQ(no_browser.error().message(), "浏览器窗口不属于此连接。");

    // Nothing was touched: no message, no publication, the same page.
    EXPECT_TRUE(capture.drain().empty());
    EXPECT_EQ(context.generation, generation);
    CO_ASSERT(context.page);
    EXPECT_EQ(context.page->stream, stream);
    EXPECT_EQ(context.selected, tab.id);
    EXPECT_EQ(co_await look(tab.address, "window.__ovStream"), stream.to_string());
    // And it still records: a change on the page reaches the viewer.
    co_await look(tab.address, "document.getElementById('text').textContent = 'changed'; true");
    const auto recorded = co_await pump(*context.page, [](const std::vector<Value>& got) {
      return recorded_text(got).find("changed") != std::string::npos;
    });
    EXPECT_FALSE(recorded.empty());
  });
}

TEST_F(AttachTest, AttachingAgainGivesANewStream) {
  Capture capture(io, chromium_entry(browser.profile.path), folder.path, settings, "stun:127.0.0.1:3478");
  run([&]() -> awaitable<void> {
    co_await prepare(capture);
    CaptureContext& context = *capture.context;
    const applications::TabEntry tab = context.tabs.front();
    CO_ASSERT((co_await attach_or_restore(context, tab.id, *capture.viewer)).ok());
    const auto first = capture.drain();
    CO_ASSERT((co_await attach_or_restore(context, tab.id, *capture.viewer)).ok());
    const auto second = capture.drain();
    CO_ASSERT(first.size() == 3 && second.size() == 3);
    EXPECT_NE(stream_of(first[1]), stream_of(second[1]));
    EXPECT_EQ(stream_of(second[1]), context.page->stream.to_string());
    const Value seen = co_await look(tab.address, "[window.__ovStream, window.__ovVideo]");
    EXPECT_EQ(seen[0], stream_of(second[1]));
    EXPECT_EQ(common::json::write(seen[1]), R"({"stun":"stun:127.0.0.1:3478"})");
    EXPECT_EQ(context.page->video_stun, "stun:127.0.0.1:3478");
    // The new recorder runs: a full snapshot of the new stream.
    const auto recorded = co_await pump(*context.page, has_snapshot);
    for (const auto& m : recorded) EXPECT_EQ(m.at("stream"), stream_of(second[1]));
  });
}

TEST_F(AttachTest, AProcessThatChangedAfterTheOpenLeavesNoPage) {
  bool same = true;
  settings->attach.query_process = [&same](const platform::Process&) -> awaitable<Result<bool>> { co_return same; };
  Capture capture(io, chromium_entry(browser.profile.path), folder.path, settings);
  run([&]() -> awaitable<void> {
    co_await prepare(capture);
    CaptureContext& context = *capture.context;
    const applications::TabEntry tab = context.tabs.front();
    CO_ASSERT((co_await attach_or_restore(context, tab.id, *capture.viewer)).ok());
    (void)capture.drain();
    const std::uint64_t generation = context.generation;

    same = false;
    auto stopped = co_await attach_or_restore(context, tab.id, *capture.viewer);
    CO_ASSERT(!stopped.ok());
    EXPECT_EQ(stopped.error().message(), "应用身份已变化，已停止采集。");
    EXPECT_FALSE(context.page.has_value());
    EXPECT_EQ(context.selected, "");
    // Emptied, then published again once the half-attached page was removed.
    EXPECT_EQ(context.generation, generation + 2);
    EXPECT_TRUE(capture.drain().empty());
    // The old page was stopped and the new one never got a recorder.
    EXPECT_EQ(co_await look(tab.address, "typeof window.__ovStream"), "undefined");
  });
}

// A tab of the controlled browser (here the test's one browser, adopted as
// it): attached with kind "browser" after three owner checks, and removed
// again when the third one fails.
TEST_F(AttachTest, ABrowserTabsOwnerIsCheckedThreeTimes) {
  auto checks = std::make_shared<int>(0);
  auto fail_from = std::make_shared<int>(1000);
  settings->browser.verify = [checks, fail_from](const applications::formats::CatalogEntry& entry)
      -> awaitable<Result<platform::Observation>> {
    if (++*checks >= *fail_from) co_return common::fail("check refused");
    co_return co_await platform::verify_application(entry);
  };
  Capture capture(io, chromium_entry(browser.profile.path), folder.path, settings);
  run([&]() -> awaitable<void> {
    co_await prepare(capture);
    CaptureContext& context = *capture.context;
    const applications::TabEntry tab = context.tabs.front();
    // The capture's own application has no verified process: a browser tab needs none.
    context.application.process.reset();
    context.browser.application = applications::VerifiedApplication{chromium_entry(browser.profile.path), {}, {}, false};
    context.browser.identity = tab.process;
    context.opened.insert(tab.id);

    auto attached = co_await attach_or_restore(context, tab.id, *capture.viewer);
    CO_ASSERT(attached.ok());
    if (!attached) co_return;
    EXPECT_EQ(*checks, 3);
    const auto got = capture.drain();
    CO_ASSERT(got.size() == 3);
    EXPECT_EQ(got[0].at("tabs").at(0).at("kind"), "browser");
    // The hooks are the application's ("browser" here), not the capture's entry's.
    CO_ASSERT(context.page && context.page->native);
    EXPECT_EQ(context.page->native->requests.target_id, tab.id);
    EXPECT_FALSE(context.page->native->requests.hooks_enabled);
    EXPECT_EQ(got[2].at("state"), "recording");
    // With its tabs opened here, the capture state names the browser.
    const auto state = application_capture::capture_state(context, context.generation);
    CO_ASSERT(state.browser);
    EXPECT_EQ(state.browser->process, tab.process);

    // The third check fails: the new page goes, the old one went before it.
    *checks = 0;
    *fail_from = 3;
    auto refused = co_await attach_or_restore(context, tab.id, *capture.viewer);
    CO_ASSERT(!refused.ok());
    EXPECT_EQ(refused.error().message(), "浏览器进程已变化。");
    EXPECT_EQ(*checks, 3);
    EXPECT_FALSE(context.page.has_value());
    EXPECT_EQ(context.selected, "");
    EXPECT_TRUE(capture.drain().empty());
    EXPECT_EQ(co_await look(tab.address, "typeof window.__ovStream"), "undefined");
  });
}

// A main-process inspector that cannot be reached costs the main-process
// pickers only: the viewer is told, and the page is attached all the same.
TEST_F(AttachTest, AnUnreachableMainProcessIsNotFatal) {
  settings->attach.query_process = [](const platform::Process&) -> awaitable<Result<bool>> { co_return true; };
  Capture capture(io, chromium_entry(browser.profile.path), folder.path, settings);
  run([&]() -> awaitable<void> {
    co_await prepare(capture);
    CaptureContext& context = *capture.context;
    // An identity that claims an inspector port where nothing listens.
    const std::uint16_t silent = test_support::free_loopback_port();
    context.application.process->inspector = silent;
    for (auto& tab : context.tabs) tab.process.inspector = silent;
    const std::string id = context.tabs.front().id;

    auto attached = co_await attach_or_restore(context, id, *capture.viewer);
    CO_ASSERT(attached.ok());
    if (!attached) co_return;
    const auto got = capture.drain();
    CO_ASSERT(got.size() == 4);
    EXPECT_EQ(common::json::write(got[0]),
              R"({"message":"主进程原生文件入口暂不可用，DOM 画面仍可使用。","type":"error"})");
    EXPECT_EQ(got[1].at("type"), "tabs");
    EXPECT_EQ(got[2].at("type"), "reset");
    EXPECT_EQ(got[3].at("state"), "recording");
    CO_ASSERT(context.page && context.page->native);
    EXPECT_FALSE(context.page->native->main_inspector.has_value());
    EXPECT_TRUE(context.page->active);
  });
}

// The application "chatgpt" gets the native hooks in its page's main world.
TEST_F(AttachTest, TheApplicationsIdDecidesItsHooks) {
  auto entry = chromium_entry(browser.profile.path);
  entry.id = "chatgpt";
  Capture capture(io, entry, folder.path, settings);
  run([&]() -> awaitable<void> {
    co_await prepare(capture);
    CaptureContext& context = *capture.context;
    const applications::TabEntry tab = context.tabs.front();
    CO_ASSERT((co_await attach_or_restore(context, tab.id, *capture.viewer)).ok());
    EXPECT_EQ(capture.drain().size(), 3u);
    CO_ASSERT(context.page && context.page->native);
    const auto& requests = context.page->native->requests;
    EXPECT_TRUE(requests.hooks_enabled);
    EXPECT_TRUE(requests.main_context.has_value());
    EXPECT_FALSE(requests.main_frame_id.empty());
    EXPECT_EQ(requests.target_id, tab.id);
    EXPECT_EQ(context.page->native->uploads.root, folder.path / "uploads");
    EXPECT_EQ(co_await look(tab.address, "typeof window.__ovNativeFileRequest"), "function");
  });
}

}  // namespace
