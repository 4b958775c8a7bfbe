// Binding and fitting real windows under Xvfb with openbox (1920x1080 screen).
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "bridge/workspace/session_windows/focus.hpp"
#include "bridge/workspace/session_windows/window_fit.hpp"
#include "common/core/random.hpp"
#include "common/json/json.hpp"
#include "common/x11/placement.hpp"
#include "common/x11/properties.hpp"
#include "common/x11/tests/test_windows_client.hpp"
#include "common/x11/window_control.hpp"
#include "tests/support/child_service.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/require.hpp"
#include "tests/support/run.hpp"

namespace bridge {
namespace {

namespace j = common::json;
namespace x = common::x11;
using j::Value;
using session::windows::Uuid;
using test_support::eventually;

#define REQUIRE_DISPLAY()                                                     \
  do {                                                                        \
    if (!std::getenv("DISPLAY")) ORVELLA_SKIP_UNLESS_REQUIRED("no X display"); \
  } while (0)

::Display* dpy(x::Display& d) { return static_cast<::Display*>(d.native()); }

void set_pid(x::Display& d, std::uint64_t window, pid_t pid) {
  unsigned long v = static_cast<unsigned long>(pid);
  XChangeProperty(dpy(d), window, XInternAtom(dpy(d), "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&v), 1);
  XSync(dpy(d), False);
}

stream_apps::Application app(std::string match) {
  stream_apps::Application a;
  a.id = "stream:aaaa";
  a.title = "Test";
  a.path = "/usr/share/applications/test.desktop";
  a.kind = stream_apps::ApplicationKind::shortcut;
  a.match = std::move(match);
  return a;
}

host_program::Window entry(std::uint64_t window, pid_t pid) {
  return {"window:" + std::to_string(window) + ":0", static_cast<std::uint32_t>(pid), "Test", "x11_test_windows", {}};
}

struct Desktop : ::testing::Test {
  void SetUp() override {
    if (!std::getenv("DISPLAY")) return;
    auto s = session::windows::WindowSystem::open();
    ASSERT_TRUE(s.ok()) << s.error().chain();
    system = *s;
    auto d = x::Display::open();
    ASSERT_TRUE(d.ok());
    probe.emplace(std::move(*d));
  }
  std::shared_ptr<session::windows::WindowSystem> system;
  std::optional<x::Display> probe;  // the test's own connection, for looking from outside
};

using WindowBinding = Desktop;

TEST_F(WindowBinding, BindingMarksTheWindowAndDroppingUnmarksIt) {
  REQUIRE_DISPLAY();
  x11_test::TestWindows fixture(ORVELLA_TEST_WINDOWS, {"title=Bound"});
  const auto window = fixture.ids()[0];
  std::string property;
  {
    auto marker = session::windows::bind_window_target(system, entry(window, fixture.pid()), app("X11_Test_Windows.exe.exe"));
    ASSERT_TRUE(marker.ok()) << marker.error().chain();
    property = marker->property();
    EXPECT_TRUE(property.starts_with("Orvella.Resize."));
    EXPECT_TRUE(Uuid::parse(property.substr(15)).ok());
    EXPECT_EQ(marker->window(), window);
    EXPECT_TRUE(marker->identity_names().empty());
    EXPECT_EQ(x::cardinal_property(*probe, window, property), std::vector<std::uint32_t>{1});
    EXPECT_TRUE(session::windows::check_window_target(*marker).ok());
    // A second binding has a property of its own.
    auto second = session::windows::bind_window_target(system, entry(window, fixture.pid()), app("x11_test_windows"));
    ASSERT_TRUE(second.ok());
    EXPECT_NE(second->property(), property);
  }
  EXPECT_EQ(x::cardinal_property(*probe, window, property), std::nullopt);

  // A value another program wrote stays, and the binding is stale from then on.
  auto marker = session::windows::bind_window_target(system, entry(window, fixture.pid()), app("x11_test_windows"));
  ASSERT_TRUE(marker.ok());
  property = marker->property();
  ASSERT_TRUE(x::set_cardinal_property(*probe, window, property, {2}));
  auto stale = session::windows::check_window_target(*marker);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message(), "目标窗口已失效，请重新打开应用。");
  { auto dropped = std::move(*marker); }
  EXPECT_EQ(x::cardinal_property(*probe, window, property), std::vector<std::uint32_t>{2});
}

TEST_F(WindowBinding, WindowsOfOtherProcessesProgramsAndUsersAreRefused) {
  REQUIRE_DISPLAY();
  x11_test::TestWindows fixture(ORVELLA_TEST_WINDOWS, {"title=One", "title=Two"});
  const auto window = fixture.ids()[0];
  auto refused = [&](std::uint64_t w, pid_t pid, const std::string& match) {
    auto r = session::windows::bind_window_target(system, entry(w, pid), app(match));
    return r.ok() ? std::string("bound") : r.error().message();
  };
  EXPECT_EQ(refused(window, fixture.pid(), "other_program"), "采集窗口不属于所选应用。");
  EXPECT_EQ(refused(window, fixture.pid() + 1, "x11_test_windows"), "目标窗口已关闭或归属已变化。");
  EXPECT_EQ(refused(0x7ffffff0, fixture.pid(), "x11_test_windows"), "目标窗口已关闭或归属已变化。");
  {
    auto r = session::windows::bind_window_target(system, {"window:12a:0", 1, "", "", {}}, app("x"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "目标窗口标识无效。");
  }

  // A child window is not a top-level window, even of the right process.
  const ::Window child = XCreateSimpleWindow(dpy(*probe), window, 0, 0, 50, 50, 0, 0, 0);
  XMapWindow(dpy(*probe), child);
  set_pid(*probe, child, fixture.pid());
  EXPECT_EQ(refused(child, fixture.pid(), "x11_test_windows"), "目标窗口已关闭或归属已变化。");
  XDestroyWindow(dpy(*probe), child);
  XSync(dpy(*probe), False);

  // A bound window whose owner changes fails its re-check.
  {
    auto marker = session::windows::bind_window_target(system, entry(window, fixture.pid()), app("x11_test_windows"));
    ASSERT_TRUE(marker.ok()) << marker.error().chain();
    set_pid(*probe, window, ::getpid());
    auto changed = session::windows::check_window_target(*marker);
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error().message(), "目标窗口已关闭或归属已变化。");
  }

  // A process that has exited.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  set_pid(*probe, window, dead);
  EXPECT_EQ(refused(window, dead, "x11_test_windows"), "目标窗口已关闭或归属已变化。");

  // A process of another user.
  if (::geteuid() != 0) ORVELLA_SKIP_UNLESS_REQUIRED("another user's process needs root");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t other = ::fork();
  if (other == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    (void)::write(ready[1], "1", 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  const auto second = fixture.ids()[1];
  set_pid(*probe, second, other);
  EXPECT_EQ(refused(second, other, "x11_test_windows"), "目标窗口不属于当前用户。");
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

TEST_F(WindowBinding, StoreWindowsAreBoundByTheirPackagedIdentity) {
  REQUIRE_DISPLAY();
  auto service = test_support::start_service(
      {.argv = {ORVELLA_TEST_WINDOWS, "title=Packaged"}, .env = {{"FLATPAK_ID", "Vendor.App_x!App"}}});
  const std::uint64_t window = std::stoull(service.first_line());
  stream_apps::Application store = app("Packaged");
  store.kind = stream_apps::ApplicationKind::store;
  store.path = "vendor.app_x!app";
  store.window_ids = {"Vendor.App_x!App", "Vendor.App_x!AppL"};
  auto marker = session::windows::bind_window_target(system, entry(window, service.pid()), store);
  ASSERT_TRUE(marker.ok()) << marker.error().chain();
  EXPECT_EQ(marker->identity_names(), (std::vector<std::string>{"vendor.app_x!app", "Vendor.App_x!AppL"}));
  EXPECT_TRUE(session::windows::check_window_target(*marker).ok());

  store.path = "Other.Pkg!App";
  store.window_ids = {"Other.Pkg!App"};
  auto other = session::windows::bind_window_target(system, entry(window, service.pid()), store);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "采集窗口不属于所选应用。");
}

// Fitting: the screen is 1920x1080 and a dock reserves 40 rows at the bottom.
struct WindowFitting : Desktop {
  boost::asio::io_context io;
  std::optional<x11_test::TestWindows> dock;

  void reserve_bottom(std::uint32_t rows) {
    dock.emplace(ORVELLA_TEST_WINDOWS, std::vector<std::string>{"title=Dock;type=dock;geometry=1920x40+0+1040"});
    const auto w = dock->ids()[0];
    unsigned long strut[12] = {0, 0, 0, rows, 0, 0, 0, 0, 0, 0, 0, 1919};
    XChangeProperty(dpy(*probe), w, XInternAtom(dpy(*probe), "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(strut), 12);
    XChangeProperty(dpy(*probe), w, XInternAtom(dpy(*probe), "_NET_WM_STRUT", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(strut), 4);
    XSync(dpy(*probe), False);
    ASSERT_TRUE(eventually([&] { return x::work_area(*probe) == x::Rect{0, 0, 1920, 1080 - static_cast<int>(rows)}; }))
        << "work area " << x::work_area(*probe).right << "x" << x::work_area(*probe).bottom;
  }

  session::windows::WindowTarget bind(const x11_test::TestWindows& fixture, std::size_t i = 0) {
    auto marker = session::windows::bind_window_target(system, entry(fixture.ids()[i], fixture.pid()), app("x11_test_windows"));
    if (!marker.ok()) throw std::runtime_error(marker.error().chain());
    return session::windows::WindowTarget{"stream:aaaa", "window:" + std::to_string(fixture.ids()[i]) + ":0",
                                 std::move(*marker), *Uuid::parse(common::random::uuid_v4()), 0};
  }

  Value command(const session::windows::WindowTarget& t, std::uint64_t sequence, std::uint32_t w, std::uint32_t h) {
    return Value{{"type", "resize-window"}, {"stream", t.stream.to_string()}, {"sequence", sequence},
                 {"width", w}, {"height", h}};
  }

  Value resize(std::optional<session::windows::WindowTarget>& slot, std::uint64_t sequence, std::uint32_t w, std::uint32_t h,
               std::string_view app_id = "stream:aaaa") {
    Value reply = test_support::run(io, window_resize::handle_resize_command(command(*slot, sequence, w, h),
                                                                             app_id, slot));
    EXPECT_EQ(reply["type"], "window-resized");
    EXPECT_EQ(reply["sequence"], sequence);
    EXPECT_EQ(reply["stream"], slot->stream.to_string());
    return reply["result"];
  }
};

TEST_F(WindowFitting, TheRequestedSizeLandsOnTheWindowWithinTheWorkArea) {
  REQUIRE_DISPLAY();
  reserve_bottom(40);
  x11_test::TestWindows fixture(ORVELLA_TEST_WINDOWS, {"title=Fit;geometry=400x300+300+200"});
  std::optional<session::windows::WindowTarget> slot = bind(fixture);
  const auto window = fixture.ids()[0];
  auto before = window_resize::window_frame(*system, window);
  ASSERT_TRUE(before.ok());
  const auto expected = window_resize::fit_placement(*before, {0, 0, 1920, 1040}, 1920, 1080);
  EXPECT_EQ(expected.outer_height, 1040);

  const Value result = resize(slot, 1, 1920, 1080);
  ASSERT_EQ(result["status"], "resized") << result.dump();
  EXPECT_EQ(result["width"], expected.width);
  EXPECT_EQ(result["height"], expected.height);
  auto now = probe->describe(window);
  ASSERT_TRUE(now && now->frame);
  EXPECT_EQ(now->geometry.right - now->geometry.left, expected.width);
  EXPECT_EQ(now->geometry.bottom - now->geometry.top, expected.height);
  EXPECT_EQ(*now->frame, (x::Rect{expected.x, expected.y, expected.x + expected.outer_width,
                                  expected.y + expected.outer_height}));
  EXPECT_EQ(now->frame->bottom, 1040);  // the whole frame stays above the dock

  // Smaller than the work area: exactly the size asked for, in place.
  const Value small = resize(slot, 2, 800, 600);
  ASSERT_EQ(small["status"], "resized") << small.dump();
  EXPECT_EQ(small["width"], 800);
  EXPECT_EQ(small["height"], 600);
  EXPECT_EQ(slot->last_sequence, 2u);
}

TEST_F(WindowFitting, SequencesStreamsAndWindowStatesAreChecked) {
  REQUIRE_DISPLAY();
  x11_test::TestWindows fixture(ORVELLA_TEST_WINDOWS, {"title=Seq;geometry=400x300+100+100", "title=Min;show=iconic"});
  std::optional<session::windows::WindowTarget> slot = bind(fixture);
  EXPECT_EQ(resize(slot, 5, 640, 480)["status"], "resized");
  EXPECT_EQ(resize(slot, 5, 640, 480)["message"], "尺寸请求已失效。");
  EXPECT_EQ(resize(slot, 4, 640, 480)["message"], "尺寸请求已失效。");
  // Out of range is found before the sequence is taken.
  EXPECT_EQ(resize(slot, 6, 100, 100)["message"], "尺寸请求超出范围。");
  EXPECT_EQ(slot->last_sequence, 5u);
  EXPECT_EQ(resize(slot, 7, 640, 480, "stream:other")["message"], "画面连接已变化，请重新打开应用。");
  EXPECT_EQ(resize(slot, 6, 700, 500)["status"], "resized");
  EXPECT_EQ(slot->last_sequence, 6u);

  std::optional<session::windows::WindowTarget> iconic = bind(fixture, 1);
  EXPECT_EQ(resize(iconic, 1, 640, 480)["message"], "窗口已最小化或隐藏，请恢复后重试。");
}

TEST_F(WindowFitting, AWindowThatKeepsItsSizeIsReportedAtTheLastPoll) {
  REQUIRE_DISPLAY();
  x11_test::TestWindows fixture(ORVELLA_TEST_WINDOWS, {"title=Capped;geometry=300x200+50+50"});
  const auto window = fixture.ids()[0];
  XSizeHints hints{};
  hints.flags = PMaxSize;  // not a fixed size: it may shrink, never grow
  hints.max_width = 300;
  hints.max_height = 200;
  XSetWMNormalHints(dpy(*probe), window, &hints);
  XSync(dpy(*probe), False);
  std::optional<session::windows::WindowTarget> slot = bind(fixture);
  const auto started = std::chrono::steady_clock::now();
  const Value result = resize(slot, 1, 640, 480);
  ASSERT_EQ(result["status"], "resized") << result.dump();
  EXPECT_EQ(result["width"], 300);
  EXPECT_EQ(result["height"], 200);
  // Equal readings of the old size are not taken before the last of the 40 polls.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(39 * 25));
}

TEST_F(WindowFitting, FixedSizeWindowsAreRefusedAndMaximisedOnesRestoredFirst) {
  REQUIRE_DISPLAY();
  x11_test::TestWindows fixture(ORVELLA_TEST_WINDOWS,
                                {"title=Fixed;geometry=300x200+50+50", "title=Max;geometry=400x300+500+100"});
  const auto fixed = fixture.ids()[0];
  XSizeHints hints{};
  hints.flags = PMinSize | PMaxSize;
  hints.min_width = hints.max_width = 300;
  hints.min_height = hints.max_height = 200;
  XSetWMNormalHints(dpy(*probe), fixed, &hints);
  XSync(dpy(*probe), False);
  std::optional<session::windows::WindowTarget> slot = bind(fixture, 0);
  EXPECT_EQ(resize(slot, 1, 640, 480)["message"], "此应用窗口不支持调整大小。");
  // The refused request used up its sequence.
  EXPECT_EQ(resize(slot, 1, 640, 480)["message"], "尺寸请求已失效。");

  const auto max = fixture.ids()[1];
  x::maximise(*probe, max);
  ASSERT_TRUE(eventually([&] { return x::is_maximised(*probe, max); }));
  std::optional<session::windows::WindowTarget> maximised = bind(fixture, 1);
  const Value result = resize(maximised, 1, 640, 480);
  ASSERT_EQ(result["status"], "resized") << result.dump();
  EXPECT_EQ(result["width"], 640);
  EXPECT_EQ(result["height"], 480);
  EXPECT_FALSE(x::is_maximised(*probe, max));
}

using FocusingAProcess = Desktop;

TEST_F(FocusingAProcess, ItsOneMainWindowComesToTheFrontRestoredWhenMinimised) {
  REQUIRE_DISPLAY();
  // Beside its main window, the process has a tool window and a dialog it owns:
  // neither counts.
  x11_test::TestWindows app(ORVELLA_TEST_WINDOWS, {"title=Main;show=iconic", "title=Tools;type=utility",
                                                   "title=Owned;type=dialog;owner=0"});
  x11_test::TestWindows other(ORVELLA_TEST_WINDOWS, {"title=Other"});
  const auto main_window = app.ids()[0];
  x::activate(*probe, other.ids()[0]);
  ASSERT_TRUE(eventually([&] { return x::active_window(*probe) == other.ids()[0]; }));

  EXPECT_TRUE(session::windows::focus_process_window(*system, static_cast<std::uint32_t>(app.pid()), std::chrono::seconds(5)));
  EXPECT_EQ(x::active_window(*probe), main_window);
  const auto described = probe->describe(main_window);
  ASSERT_TRUE(described);
  EXPECT_TRUE(described->viewable);
  EXPECT_NE(described->wm_state, x::WmState::Iconic);
}

TEST_F(FocusingAProcess, NoneOrSeveralMainWindowsChangeNothing) {
  REQUIRE_DISPLAY();
  x11_test::TestWindows two(ORVELLA_TEST_WINDOWS, {"title=First", "title=Second;geometry=300x200+600+50"});
  x11_test::TestWindows other(ORVELLA_TEST_WINDOWS, {"title=Other"});
  x::activate(*probe, other.ids()[0]);
  ASSERT_TRUE(eventually([&] { return x::active_window(*probe) == other.ids()[0]; }));

  EXPECT_FALSE(session::windows::focus_process_window(*system, static_cast<std::uint32_t>(two.pid())));
  // A process with no window at all, and the unknown process 0.
  EXPECT_FALSE(session::windows::focus_process_window(*system, static_cast<std::uint32_t>(getpid())));
  EXPECT_FALSE(session::windows::focus_process_window(*system, 0));
  EXPECT_EQ(x::active_window(*probe), other.ids()[0]);
}

}  // namespace
}  // namespace bridge
