// The capture context: the published capture state and its generations, the
// tabs message's bytes, the reset message, the upload reset and the viewer
// sender's limit.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "bridge/workspace/capture/context.hpp"
#include "common/async/channel.hpp"
#include "common/json/json.hpp"
#include "tests/support/run.hpp"

namespace {

namespace asio = boost::asio;
namespace capture = bridge::application_capture;
namespace async = common::async;
using bridge::applications::formats::CatalogEntry;
using bridge::applications::TabEntry;
using bridge::platform::Process;
using common::json::Value;

CatalogEntry entry(std::string id) {
  CatalogEntry e;
  e.id = std::move(id);
  e.title = "App";
  return e;
}

TabEntry tab(std::string id, std::string title) {
  return TabEntry{std::move(id), std::move(title), "ws://127.0.0.1:9222/devtools/page/x", Process{}};
}

struct Fixture {
  asio::io_context io;
  std::shared_ptr<const capture::CaptureSettings> settings = std::make_shared<capture::CaptureSettings>();
  std::unique_ptr<capture::CaptureContext> context;
  bridge::window_observer::WatchedState published() { return context->observer.publisher.get(); }

  explicit Fixture(std::string id = "chatgpt") {
    context = std::make_unique<capture::CaptureContext>(entry(std::move(id)), "/tmp/capture", "",
                                                        bridge::window_observer::spawn(io.get_executor()), settings);
  }
};

TEST(capture_context, StartsWithNothingPublished) {
  Fixture f;
  EXPECT_FALSE(f.published().has_value());
  EXPECT_EQ(f.context->generation, 0u);
  EXPECT_FALSE(f.context->page.has_value());
  EXPECT_TRUE(f.context->surfaces_enabled);
  EXPECT_EQ(f.context->surfaces.wait, bridge::media::capture::initial_wait);
  EXPECT_EQ(f.context->surfaces_deadline, f.context->renew_deadline);
  EXPECT_EQ(f.context->browser.directory, std::filesystem::path("/tmp/capture"));
  EXPECT_EQ(f.context->application.entry.id, "chatgpt");
  EXPECT_FALSE(f.context->application.installed);
  EXPECT_FALSE(f.context->application.process.has_value());
}

TEST(capture_context, PublicationRaisesTheGenerationAndNamesTheBrowserOnlyWhenComplete) {
  Fixture f;
  Process browser_process{42, "/usr/lib/chromium/chromium", "2026-01-01T00:00:00.0000000Z", 9333, std::nullopt};
  bridge::applications::VerifiedApplication browser_app{entry("browser"), "", std::nullopt, false};

  struct Case {
    const char* name;
    bool opened;
    bool app;
    bool process;
    bool identity;
  };
  const Case cases[] = {
      {"no opened tab, full browser", false, true, true, false},
      {"opened tab, no browser process", true, true, false, false},
      {"opened tab, no browser record", true, false, true, false},
      {"opened tab, full browser", true, true, true, true},
  };
  std::uint64_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.context->opened.clear();
    if (c.opened) f.context->opened.insert("T1");
    f.context->browser.application = c.app ? std::optional(browser_app) : std::nullopt;
    f.context->browser.identity = c.process ? std::optional(browser_process) : std::nullopt;
    capture::publish(*f.context);
    ++expected;
    auto state = f.published();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->generation, expected);
    EXPECT_EQ(f.context->generation, expected);
    EXPECT_EQ(state->application.id, "chatgpt");
    EXPECT_EQ(state->browser.has_value(), c.identity);
    if (c.identity && state->browser) {
      EXPECT_EQ(state->browser->entry, browser_app.entry);
      EXPECT_EQ(state->browser->process, browser_process);
    }
  }
  // Empty publications take a generation of their own too.
  capture::publish_empty(*f.context);
  EXPECT_FALSE(f.published().has_value());
  capture::publish(*f.context);
  EXPECT_EQ(f.published()->generation, expected + 2);
}

TEST(capture_context, TabsMessageBytes) {
  Fixture f;
  struct Case {
    const char* name;
    std::vector<TabEntry> tabs;
    std::set<std::string> opened;
    std::string selected;
    std::string text;
  };
  const std::string long_title(300, 'x');
  const Case cases[] = {
      {"empty", {}, {}, "", R"({"active":"","tabs":[],"type":"tabs"})"},
      {"application and browser tabs in list order",
       {tab("B", "Zweite \"Seite\""), tab("A", "首页")},
       {"A"},
       "B",
       R"({"active":"B","tabs":[{"id":"B","kind":"application","site":"","title":"Zweite \"Seite\""},)"
       R"({"id":"A","kind":"browser","site":"","title":"首页"}],"type":"tabs"})"},
      // The writer cuts nothing: the viewer's limits are the viewer's.
      {"uncut", {tab("L", long_title)}, {}, "gone",
       R"({"active":"gone","tabs":[{"id":"L","kind":"application","site":"","title":")" + long_title +
           R"("}],"type":"tabs"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.context->tabs = c.tabs;
    f.context->opened = c.opened;
    f.context->selected = c.selected;
    auto [tx, rx] = async::bounded_channel<capture::CaptureMessage>(4);
    auto result = test_support::run(f.io, capture::publish_tabs(*f.context, tx));
    ASSERT_TRUE(result.ok()) << result.error().message();
    auto sent = rx.try_recv();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(common::json::write(std::get<Value>(*sent)), c.text);
  }
}

TEST(capture_context, SendToViewerGivesUpAtItsLimitAndNeverQueuesLater) {
  Fixture f;
  auto [tx, rx] = async::bounded_channel<capture::CaptureMessage>(1);
  ASSERT_EQ(tx.try_send(Value("first")), async::TrySend::sent);
  auto late = test_support::run(f.io, capture::send_to_viewer(tx, Value("late"), std::chrono::milliseconds(30)));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind(), common::ErrorKind::timed_out);
  EXPECT_EQ(rx.try_recv(), std::optional<capture::CaptureMessage>(Value("first")));
  EXPECT_EQ(rx.try_recv(), std::nullopt) << "the abandoned value never arrives";
  // The product's limit.
  EXPECT_EQ(f.settings->send_limit, std::chrono::milliseconds(5000));
  // A receiver that is gone.
  rx.close();
  auto closed = test_support::run(f.io, capture::send_to_viewer(tx, Value("x"), std::chrono::milliseconds(30)));
  ASSERT_FALSE(closed.ok());
  EXPECT_NE(closed.error().kind(), common::ErrorKind::timed_out);
}

}  // namespace
