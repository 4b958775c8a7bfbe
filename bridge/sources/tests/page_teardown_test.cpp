// Ending a page's capture: against headless Chromium for what a page shows
// afterwards, against the scripted DevTools peer for the commands sent and a
// fresh session that breaks half-way.
#include "bridge/sources/devtools/teardown.hpp"

#include "bridge/sources/devtools/page_input.hpp"
#include "bridge/sources/tests/page_rig.hpp"
#include "tests/support/devtools_peer.hpp"
#include "tests/support/eventually.hpp"

namespace page_rig {
namespace {

namespace dom = bridge::dom;
namespace cdp = bridge::cdp;

// A second look at the page, as a stranger: a session of its own with the
// binding, to see whether the recorder still speaks.
struct Observer {
  cdp::CdpSession session;
};
awaitable<Observer> observe(const std::string& address) {
  auto connected = co_await cdp::connect_page(address, test_support::browser_limits());
  Observer o{must(std::move(connected), "observer connect")};
  auto enabled = co_await cdp::command(o.session, "Runtime.enable", Value::object());
  must(std::move(enabled), "Runtime.enable");
  Value binding{{"name", "__ovEmit"}};
  auto added = co_await cdp::command(o.session, "Runtime.addBinding", std::move(binding));
  must(std::move(added), "binding");
  co_return o;
}

// The payloads the page sent through "__ovEmit" before the fence it is told to send now.
awaitable<std::vector<std::string>> emitted_until_fence(Observer& o) {
  co_await eval(o.session, "__ovEmit('fence'), true");
  std::vector<std::string> payloads;
  for (;;) {
    auto next = co_await common::async::with_timeout(std::chrono::seconds(10), cdp::next_event(o.session));
    if (!next || !*next) throw std::runtime_error("no fence");
    if ((*next)->method != "Runtime.bindingCalled") continue;
    const std::string payload = (*next)->params.value("payload", "");
    if (payload == "fence") co_return payloads;
    payloads.push_back(payload);
  }
}

TEST_F(PageTest, TeardownStopsTheRecorderAndLeavesAForeignOneAlone) {
  run([&]() -> awaitable<void> {
    PageState page = co_await attached();
    const std::string address = page.address;
    co_await dom::detach_capture(std::move(page));

    Observer o = co_await observe(address);
    EXPECT_EQ(co_await eval(o.session, "typeof window.__ovStream"), "undefined");
    co_await eval(o.session, "document.body.append(document.createElement('p')), document.getElementById('name').focus(), true");
    EXPECT_EQ(co_await emitted_until_fence(o), std::vector<std::string>{});

    // Another capture took the page over: its marker and recorder stay.
    PageState mine = co_await attach(address);
    co_await eval(mine.session, bridge::dom::recorder_prelude(other_stream, Value::object(), ""));
    co_await dom::detach_capture(std::move(mine));
    EXPECT_EQ(co_await eval(o.session, "window.__ovStream"), other_stream.to_string());
    o.session.take_events();
    co_await eval(o.session, "document.body.append(document.createElement('p')), true");
    const auto payloads = co_await emitted_until_fence(o);
    EXPECT_TRUE(std::any_of(payloads.begin(), payloads.end(), [](const std::string& p) {
      return p.find(other_stream.to_string()) != std::string::npos && p.find("\"event\"") != std::string::npos;
    }));
    co_await cdp::close(std::move(o.session));
  });
}

// A confirm the page still shows is answered false, though a fresh session
// cannot reach the page while it shows; the page is then usable again.
TEST_F(PageTest, TeardownDismissesAnOpenDialog) {
  run([&]() -> awaitable<void> {
    PageState page = co_await attached();
    auto got = co_await pump(page, has_snapshot);
    const auto ids = node_ids(must(std::move(got), "snapshot"));
    must(co_await dom::click(page, "left", ids.at("confirm"), 0.5, 0.5), "click");
    const auto dialog_seen = has("dialog");
    auto shown = co_await pump(page, dialog_seen);
    must(std::move(shown), "dialog");
    CO_ASSERT(page.session.dialog_open());
    const std::string address = page.address;
    const auto started = common::async::Clock::now();
    co_await dom::detach_capture(std::move(page));
    EXPECT_LT(common::async::Clock::now() - started, std::chrono::seconds(3));

    Observer o = co_await observe(address);
    EXPECT_EQ(co_await eval(o.session, "[confirmed, typeof window.__ovStream]"), json(R"([false, "undefined"])"));
    co_await cdp::close(std::move(o.session));
  });
}

TEST_F(PageTest, TeardownOfAPendingChooserLeavesTheInputEmptyAndUsable) {
  run([&]() -> awaitable<void> {
    PageState page = co_await attached();
    auto got = co_await pump(page, has_snapshot);
    const auto ids = node_ids(must(std::move(got), "snapshot"));
    must(co_await dom::click(page, "left", ids.at("file"), 0.5, 0.5), "click");
    std::optional<std::uint64_t> backend;
    while (!backend) {
      auto next = co_await common::async::with_timeout(std::chrono::seconds(10), cdp::next_event(page.session));
      CO_ASSERT(next && *next);
      if ((*next)->method == "Page.fileChooserOpened") backend = (*next)->params.at("backendNodeId").get<std::uint64_t>();
    }
    page.dialogs->chooser = dom::RoutedChooser{other_stream, *backend};
    const std::string address = page.address;
    co_await dom::detach_capture(std::move(page));

    // The chooser was answered: the input takes no files and can open the next one.
    Observer o = co_await observe(address);
    EXPECT_EQ(co_await eval(o.session, "document.getElementById('file').files.length"), 0);
    auto paged = co_await cdp::command(o.session, "Page.enable", Value::object());
    must(std::move(paged), "Page.enable");
    Value intercept{{"enabled", true}};
    auto intercepted = co_await cdp::command(o.session, "Page.setInterceptFileChooserDialog", std::move(intercept));
    must(std::move(intercepted), "interception");
    const Value at = co_await eval(o.session,
                                   "(() => { const r = document.getElementById('file').getBoundingClientRect();"
                                   " return {x: r.left + r.width / 2, y: r.top + r.height / 2}; })()");
    for (const char* type : {"mousePressed", "mouseReleased"}) {
      Value press{{"type", type}, {"x", at["x"]}, {"y", at["y"]}, {"button", "left"}, {"clickCount", 1}};
      auto pressed = co_await cdp::dispatch_input(o.session, "Input.dispatchMouseEvent", std::move(press));
      must(std::move(pressed), type);
    }
    bool reopened = false;
    for (auto& event : o.session.take_events()) reopened = reopened || event.method == "Page.fileChooserOpened";
    while (!reopened) {
      auto next = co_await common::async::with_timeout(std::chrono::seconds(10), cdp::next_event(o.session));
      CO_ASSERT(next && *next);
      reopened = (*next)->method == "Page.fileChooserOpened";
    }
    co_await cdp::close(std::move(o.session));
  });
}

TEST_F(PageTest, TeardownOfAnUnreachablePageWritesOneLineAndReturns) {
  run([&]() -> awaitable<void> {
    PageState page = co_await attached();
    CO_ASSERT(browser.child->kill().ok());
    (void)browser.child->wait();
    testing::internal::CaptureStderr();
    const auto started = common::async::Clock::now();
    co_await dom::detach_capture(std::move(page));
    const auto took = common::async::Clock::now() - started;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "应用采集清理未完成：页面调试连接不可用。\n");
    EXPECT_LT(took, dom::default_stop_limit + test_support::scaled(std::chrono::seconds(1)));
  });
}

}  // namespace
}  // namespace page_rig
