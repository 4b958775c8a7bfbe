// The platform against a real desktop: Xvfb, openbox and a session bus (the
// with-xvfb wrapper), with the GTK test application as the target.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "common/x11/window_control.hpp"
#include "platform/host_platform.hpp"
#include "platform/tests/test_app_client.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/require.hpp"
#include "tests/support/run.hpp"

// Last: Xlib's macros (None, Bool, Status) break the headers above.
#include <X11/Xlib.h>

namespace {

using namespace tandry_platform;
using platform_test::TestApp;
using namespace std::chrono_literals;
using test_support::eventually;

struct Desktop : testing::Test {
  boost::asio::io_context io;
  boost::asio::thread_pool workers{2};
  std::shared_ptr<InputState> state = std::make_shared<InputState>();
  std::vector<std::string> logs;
  std::unique_ptr<HostPlatform> platform;

  void SetUp() override {
    if (!std::getenv("DISPLAY")) ORVELLA_SKIP_UNLESS_REQUIRED("no X display");
    platform = std::make_unique<HostPlatform>(
        state, system_backends([this](bool, std::string_view m, std::vector<LogField>) { logs.emplace_back(m); }),
        workers.get_executor());
  }

  template <class T>
  T await(common::async::awaitable<common::Result<T>> aw) {
    std::optional<common::Result<T>> out;
    test_support::run(io, [&]() -> common::async::awaitable<void> { out.emplace(co_await std::move(aw)); }());
    if (!out || !out->ok()) throw std::runtime_error(out ? out->error().message() : "no result");
    return std::move(**out);
  }
  void await_void(common::async::awaitable<common::Result<void>> aw) {
    std::optional<common::Result<void>> out;
    test_support::run(io, [&]() -> common::async::awaitable<void> { out.emplace(co_await std::move(aw)); }());
    ASSERT_TRUE(out && out->ok());
  }

  InjectOutcome inject(const std::optional<CaptureTarget>& target, InputEvent e) {
    return await(platform->handle_input(target, std::move(e)));
  }
  CaptureTarget source(const TestApp& app) { return await(platform->resolve({.id = app.id()})); }

  std::optional<std::uint64_t> active() {
    auto d = common::x11::Display::open();
    return d.ok() ? common::x11::active_window(*d) : std::nullopt;
  }
};

TEST_F(Desktop, TypesTextExactlyAndReplacesIt) {
  TestApp app({"--title", "Typing"});
  const auto target = source(app);
  ASSERT_TRUE(eventually([&] { return active() == app.xid(); }));
  const std::string text = "H\xc3\xa9 \xe4\xb8\x96\xe7\x95\x8c\xf0\x9f\x98\x80";  // "Hé 世界😀"
  inject(target, {.type = InputType::keyboardType, .text = text});
  EXPECT_TRUE(eventually([&] { return app.text("entry") == text; })) << app.text("entry");

  const auto outcome = inject(target, {.type = InputType::keyboardReplace, .text = "ls\r\n"});
  EXPECT_FALSE(outcome.blocked);
  EXPECT_TRUE(eventually([&] { return app.text("entry") == "ls"; })) << app.text("entry");
}

TEST_F(Desktop, ReplaceInATerminalWindow) {
  TestApp app({"--title", "Shell", "--class", "TestTerm"});
  const auto target = source(app);
  ASSERT_TRUE(eventually([&] { return active() == app.xid(); }));
  app.command("set entry " + common::encoding::base64_encode("old text"));
  inject(target, {.type = InputType::keyboardReplace, .text = "ls\r\n"});
  EXPECT_TRUE(eventually([&] { return app.text("entry") == "ls"; })) << app.text("entry");
}

TEST_F(Desktop, ReplaceIsBlockedWhileAnotherWindowIsInFront) {
  TestApp behind({"--title", "Behind"});
  const auto target = source(behind);
  TestApp front({"--title", "Front"});
  ASSERT_TRUE(eventually([&] { return active() == front.xid(); }));
  const auto outcome = inject(target, {.type = InputType::keyboardReplace, .text = "secret"});
  EXPECT_TRUE(outcome.blocked);
  // A marker typed into the window in front arrives after anything the refused
  // replace could have sent.
  inject(source(front), {.type = InputType::keyboardType, .text = "m"});
  EXPECT_TRUE(eventually([&] { return front.text("entry") == "m"; })) << front.text("entry");
  EXPECT_EQ(behind.text("entry"), "");
}

TEST_F(Desktop, ReleaseAllLeavesNoKeyDown) {
  TestApp app({"--title", "Keys"});
  const auto target = source(app);
  inject(target, {.type = InputType::keyboardPress, .key = std::vector<nlohmann::json>{"shift", "ctrl", "a", "f5"}});
  inject(target, {.type = InputType::pressButtonLeft});
  auto display = common::x11::Display::open();
  ASSERT_TRUE(display.ok());
  auto* dpy = static_cast<::Display*>(display->native());
  auto any_down = [&] {
    char keys[32];
    XQueryKeymap(dpy, keys);
    for (char k : keys)
      if (k) return true;
    return false;
  };
  EXPECT_TRUE(any_down());
  await_void(platform->release_all());
  EXPECT_FALSE(any_down());
  EXPECT_FALSE(state->left_button_held);
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  EXPECT_EQ(mask & Button1Mask, 0u);
  EXPECT_TRUE(platform->release_all_blocking(2s));
}

TEST_F(Desktop, ScrollAmountGivesThatManyWheelClicks) {
  TestApp app({"--title", "Wheel"});
  const auto target = source(app);
  inject(target, {.type = InputType::scrollUp, .x = 500, .y = 500, .amount = 3});
  inject(target, {.type = InputType::scrollRight, .x = 500, .y = 500});
  EXPECT_TRUE(eventually([&] { return app.command("scrolls") == "scrolls 3 0 0 1"; })) << app.command("scrolls");
}

TEST_F(Desktop, ActivationRaisesAndMaximisesUnpinnedWindows) {
  TestApp a({"--title", "First"});
  TestApp fixed({"--title", "Fixed", "--fixed"});
  TestApp b({"--title", "Second"});
  ASSERT_TRUE(eventually([&] { return active() == b.xid(); }));
  auto first = source(a);
  inject(first, {.type = InputType::leftClick, .x = 500, .y = 500});
  EXPECT_TRUE(eventually([&] { return active() == a.xid(); }));
  EXPECT_TRUE(eventually([&] { return a.command("state") == "state 1 1"; })) << a.command("state");
  const auto rect = await(platform->target_rect(first));
  ASSERT_TRUE(rect);
  EXPECT_GT(rect->width, 1000u);

  inject(source(fixed), {.type = InputType::keyboardType, .text = "x"});
  EXPECT_TRUE(eventually([&] { return active() == fixed.xid(); }));
  auto second = source(b);
  second.pinned = true;
  inject(second, {.type = InputType::resumeInput});
  EXPECT_TRUE(eventually([&] { return active() == b.xid(); }));
  // The window manager has acted on the activation, so on a maximise asked before it.
  auto display = common::x11::Display::open();
  ASSERT_TRUE(display.ok());
  EXPECT_FALSE(common::x11::is_maximised(*display, fixed.xid()));
  EXPECT_FALSE(common::x11::is_maximised(*display, b.xid()));
  EXPECT_EQ(fixed.command("state"), "state 0 1");
  EXPECT_EQ(b.command("state"), "state 0 1");
  // Moves, releases and scrolls never change the window in front: a maximise
  // of our own, which leaves the active window as it is, is handled after any
  // activation they could have asked for.
  inject(first, {.type = InputType::mouseMove, .x = 10, .y = 10});
  inject(first, {.type = InputType::mouseScroll, .amount = 1});
  common::x11::maximise(*display, b.xid());
  ASSERT_TRUE(eventually([&] { return common::x11::is_maximised(*display, b.xid()); }));
  EXPECT_EQ(active(), b.xid());
}

TEST_F(Desktop, WakesATrayOnlyApplication) {
  TestApp app({"--title", "Tray app", "--tray", "--hidden"});
  auto target = await(platform->resolve({.mode = "app", .app = "orvella_test_app"}));
  EXPECT_EQ(target.hwnd, app.xid());
  EXPECT_FALSE(await(platform->is_alive(target)));
  const auto woken = await(platform->wake(target));
  EXPECT_TRUE(app.wait_event("activate "));
  EXPECT_TRUE(app.wait_event("shown"));
  EXPECT_EQ(woken.hwnd, app.xid());
  EXPECT_TRUE(await(platform->is_alive(woken)));
  EXPECT_TRUE(woken.bounds.has_value());
}

TEST_F(Desktop, CatalogueListsTheScreenThenTheWindowsWithTokens) {
  TestApp a({"--title", "Lower"});
  TestApp b({"--title", "Upper"});
  ASSERT_TRUE(eventually([&] { return active() == b.xid(); }));
  const auto all = await(platform->list_sources());
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0].id, "screen:0:0");
  std::vector<std::string> mine;
  for (const auto& s : all)
    if (s.hwnd == a.xid() || s.hwnd == b.xid()) mine.push_back(s.name);
  EXPECT_EQ(mine, (std::vector<std::string>{"Upper", "Lower"}));
  for (const auto& s : all) {
    ASSERT_TRUE(s.resume_token) << s.id;
    EXPECT_EQ(await(platform->resolve({.resume_token = s.resume_token})).id, s.id);
  }
}

}  // namespace
