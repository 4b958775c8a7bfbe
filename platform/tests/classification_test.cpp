#include <gtest/gtest.h>

#include "common/core/encodings.hpp"
#include "platform/capture_sources.hpp"
#include "platform/tests/fake_desktop.hpp"

namespace {

using namespace tandry_platform;
using platform_test::FakeDesktop;

std::vector<std::string> names(const std::vector<CaptureTarget>& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t.name);
  return out;
}

TEST(PlatformClassification, Tables) {
  struct Case { std::string_view text; bool tray_icon, tray_related; };
  for (const Case& c : {Case{" QSystemTrayIconSys ", true, true}, Case{"wpf_taskbaricon_12", true, true},
                        Case{"WPF_TaskbarIcon_", true, true}, Case{"Chrome_WidgetWin_0", false, true},
                        Case{"chrome_widgetwin_1", false, false}, Case{"", false, false},
                        Case{"taotraywindowx", false, false}}) {
    EXPECT_EQ(is_tray_icon_class(c.text), c.tray_icon) << c.text;
    EXPECT_EQ(is_tray_related_class(c.text), c.tray_related) << c.text;
  }
  EXPECT_TRUE(is_system_executable(std::nullopt));
  EXPECT_TRUE(is_system_executable(std::string()));
  EXPECT_TRUE(is_system_executable(std::string(" Explorer.EXE")));
  EXPECT_FALSE(is_system_executable(std::string("notepad.exe")));

  struct Title { std::string_view title; bool visible, excluded; };
  for (const Title& t : {Title{"  ", true, true}, Title{"Program Manager", true, true},
                         Title{"program manager", true, false}, Title{"Windows 输入体验", true, true},
                         Title{"Default IME", true, false}, Title{"Default IME", false, true},
                         Title{"GDI+ Window (app.exe)", false, true}, Title{".NET-BroadcastEventWindow.4", false, true},
                         Title{"Editor", false, false}}) {
    EXPECT_EQ(is_excluded_title(t.title, t.visible), t.excluded) << t.title << " " << t.visible;
  }
  EXPECT_TRUE(is_hidden_excluded_class("HwndWrapper[app;;1]"));
  EXPECT_TRUE(is_hidden_excluded_class(" WorkerW"));
  EXPECT_FALSE(is_hidden_excluded_class("workerwx"));
  EXPECT_EQ(strip_executable_suffix("app.exe"), "app");
  EXPECT_EQ(strip_executable_suffix("Finder.app"), "Finder");
  EXPECT_EQ(strip_executable_suffix("APP.EXE"), "APP.EXE");
  EXPECT_EQ(strip_executable_suffix(".exe"), "");
  EXPECT_EQ(strip_executable_suffix("exe"), "exe");
}

TEST(PlatformClassification, ScreenComesFirstAndAlone) {
  FakeDesktop d;
  d.screen = {0, -5};
  d.process(7, "editor");
  d.shown(11, "Doc", 7);
  const auto list = list_capture_sources(d);
  ASSERT_EQ(list.size(), 2u);
  CaptureTarget screen;
  screen.id = "screen:0:0";
  screen.name = "整个屏幕（主显示器）";
  screen.app_name = "桌面屏幕";
  screen.bounds = WindowBounds{0, 0, 1, 1};
  screen.bounds_source = "screen";
  screen.is_screen = true;
  screen.resume_token = "tnwin:" + common::encoding::base64url_encode(
                                       R"({"kind":"screen","id":"screen:0:0","title":"整个屏幕（主显示器）"})");
  EXPECT_EQ(list[0], screen);
  CaptureTarget window;
  window.id = "window:11:0";
  window.name = "Doc";
  window.app_name = window.executable = "editor";
  window.bounds = WindowBounds{10, 20, 800, 600};
  window.bounds_source = "window";
  window.pid = 7;
  window.hwnd = 11;
  window.resume_token = "tnwin:" + common::encoding::base64url_encode(
                                       R"({"kind":"window","id":"window:11:0","title":"Doc","appName":"editor",)"
                                       R"("executableName":"editor","pid":7})");
  EXPECT_EQ(list[1], window);
  d.processes.clear();  // a process that cannot be read leaves the names and the pid out of the token
  d.windows[0].pid = 0;
  d.shown(12, "Other", 0);
  const auto unnamed = list_capture_sources(d);
  ASSERT_EQ(unnamed.size(), 3u);
  EXPECT_EQ(unnamed[1].resume_token,
            "tnwin:" + common::encoding::base64url_encode(R"({"kind":"window","id":"window:11:0","title":"Doc"})"));
  EXPECT_EQ(list_capture_sources(*std::make_unique<FakeDesktop>()).size(), 1u);
}

TEST(PlatformClassification, ShownWindows) {
  FakeDesktop d;
  d.process(1, "editor.exe");
  d.process(2, "APP.EXE");
  d.process(3, "explorer.exe");
  d.shown(10, "First", 1);
  d.shown(11, "Second", 1);
  d.shown(12, "Program Manager", 1);
  d.shown(13, "  Default IME ", 1);
  d.shown(14, "Default IME", 0);            // no process: keeps its title
  d.shown(15, " ", 1);                      // blank title
  d.shown(16, "Narrow", 1).frame_bounds = Rect{0, 0, 79, 200};
  auto& mini = d.shown(17, "Minimised", 1);
  mini.minimised = true;
  mini.normal_position = Rect{5, 5, 305, 205};
  mini.window_rect = Rect{-32000, -32000, -31840, -31970};
  d.shown(18, "Tool", 1).tool_window = true;
  d.shown(19, "Chrome thing", 1, "Chrome_WidgetWin_0");
  d.shown(20, "Other desk", 1).cloaked = true;
  d.shown(21, "Unclassed", 1).class_name.reset();
  d.shown(22, "Upper", 2);
  d.shown(23, "Files", 3);                  // system executables are listed when shown
  auto& noframe = d.shown(24, "No frame", 1);
  noframe.frame_bounds.reset();
  noframe.window_rect = Rect{0, 0, 100, 100};
  auto& norect = d.shown(25, "No rect", 1);
  norect.frame_bounds.reset();
  norect.window_rect.reset();
  d.shown(26, "Negative", 1).frame_bounds = Rect{-50, -40, 150, 160};

  const auto list = list_app_windows(d);
  EXPECT_EQ(names(list), (std::vector<std::string>{"First", "Second", "editor", "Default IME", "Minimised",
                                                   "Upper", "Files", "No frame", "Negative"}));
  EXPECT_EQ(list[1].pid, 1u);
  EXPECT_FALSE(list[3].pid.has_value());
  EXPECT_FALSE(list[3].app_name.has_value());
  EXPECT_EQ(list[4].bounds, (WindowBounds{5, 5, 300, 200}));
  EXPECT_EQ(list[5].app_name, "APP.EXE");
  EXPECT_EQ(list[7].bounds, (WindowBounds{0, 0, 100, 100}));
  EXPECT_EQ(list[8].bounds, (WindowBounds{-50, -40, 200, 200}));
}

TEST(PlatformClassification, HiddenWindowsOnePerProcessByRankThenArea) {
  FakeDesktop d;
  for (std::uint32_t pid : {1u, 2u, 3u, 4u, 5u, 6u}) d.process(pid, "app" + std::to_string(pid) + ".exe");
  d.process(9, "explorer.exe");
  // Process 1: rank 3 (overlapped, no child) then rank 4 (with a child).
  d.hidden(10, "One low", 1);
  d.hidden(11, "One high", 1).has_child = true;
  // Process 2: equal ranks, the larger wins.
  d.hidden(20, "Two small", 2);
  d.hidden(21, "Two large", 2).window_rect = Rect{0, 0, 1000, 800};
  // Process 3: a full tie keeps the first.
  d.hidden(30, "Three first", 3);
  d.hidden(31, "Three second", 3);
  // Process 4 shows a window: its hidden windows are dropped.
  d.hidden(40, "Four hidden", 4);
  d.shown(41, "Four shown", 4);
  // Rejections.
  d.hidden(50, "Owned", 5).has_owner = true;
  d.hidden(51, "No activate", 5).no_activate = true;
  d.hidden(52, "Child", 5).child = true;
  d.hidden(53, "Plain", 5).overlapped = false;  // neither pop-up nor framed, rank would be 2
  auto& small = d.hidden(54, "Small", 5);
  small.normal_position = small.window_rect = Rect{0, 0, 119, 500};
  d.hidden(55, "Default IME", 5);
  d.hidden(56, "Excluded", 5, "WorkerW");
  d.hidden(57, "Explorer", 9);
  auto& app = d.hidden(58, "App window", 6);
  app.overlapped = false;
  app.app_window = true;
  app.no_activate = true;  // asking for a task-bar entry is enough
  const auto list = list_app_windows(d);
  EXPECT_EQ(names(list), (std::vector<std::string>{"Four shown", "One high", "Two large", "Three first", "App window"}));
  EXPECT_EQ(list[2].bounds, (WindowBounds{0, 0, 1000, 800}));
}

TEST(PlatformClassification, TrayRelatedAndTrayOnlyApplications) {
  FakeDesktop d;
  d.process(1, "chat.exe");
  d.process(2, "sync.exe");
  d.process(3, "svchost.exe");
  d.process(4, "shown.exe");
  d.process(5, "agent");
  // A hidden pop-up of a tray-related class with no size gets the placeholder bounds.
  auto& popup = d.hidden(10, "Chat", 1, " Chrome_WidgetWin_0");
  popup.overlapped = false;
  popup.popup = true;
  popup.window_rect = popup.normal_position = Rect{0, 0, 0, 0};
  auto& untitled = d.hidden(11, "", 5, "chrome_widgetwin_0");  // no title: not a candidate of that class
  untitled.window_rect = untitled.normal_position = Rect{};
  d.shown(12, "Shown", 4);
  // A hidden tray icon window is taken whatever its style, owner, title and size.
  auto& tray = d.hidden(20, "", 2, "QSystemTrayIconSys");
  tray.child = tray.has_owner = tray.no_activate = true;
  tray.window_rect = tray.normal_position = Rect{0, 0, 1, 1};
  // Message-only tray windows: system executables, shown processes and pid 0 are skipped.
  d.messages = {{30, "Shell_TrayWnd", 5}, {31, "TaoTrayWindow", 3}, {32, "TaoTrayWindow", 4},
                {33, "tray_icon_window", 0}, {34, "TaoTrayWindow", 5}, {35, "TaoTrayWindow", 1}};
  const auto list = list_app_windows(d);
  EXPECT_EQ(names(list), (std::vector<std::string>{"Shown", "Chat", "sync", "agent"}));
  EXPECT_EQ(list[1].bounds, (WindowBounds{100, 100, 1280, 800}));
  EXPECT_EQ(list[2].bounds, (WindowBounds{100, 100, 1280, 800}));
  EXPECT_EQ(list[2].app_name, "sync.exe");
  EXPECT_EQ(list[3].id, "window:34:0");
  EXPECT_EQ(list[3].executable, "agent");
  EXPECT_EQ(list[3].pid, 5u);
}

}  // namespace

namespace {

TEST(PlatformClassification, LivenessContainmentAndOwnedWindows) {
  FakeDesktop d;
  d.process(1, "app");
  d.shown(10, "Main", 1);
  auto& dialog = d.shown(11, "Dialog", 1);
  dialog.has_owner = true;
  dialog.owner = 10;
  auto& nested = d.shown(12, "Nested", 1);
  nested.has_owner = true;
  nested.owner = 11;
  d.shown(13, "Tray", 1, "Chrome_WidgetWin_0");
  d.shown(14, "Other", 1);
  d.hidden(15, "Gone dark", 1);
  d.inner[100] = 10;  // a child inside the main window

  CaptureTarget t;
  t.hwnd = 10;
  EXPECT_TRUE(is_target_alive(d, t));
  t.hwnd = 13;
  EXPECT_FALSE(is_target_alive(d, t));
  t.hwnd = 15;
  EXPECT_FALSE(is_target_alive(d, t));
  t.hwnd = 999;
  EXPECT_FALSE(is_target_alive(d, t));
  t.hwnd = 0;
  EXPECT_TRUE(is_target_alive(d, t));
  d.windows[0].class_name.reset();
  t.hwnd = 10;
  EXPECT_TRUE(is_target_alive(d, t));

  EXPECT_TRUE(window_contains(d, 10, 10));
  EXPECT_TRUE(window_contains(d, 10, 100));
  EXPECT_TRUE(window_contains(d, 10, 11));
  EXPECT_TRUE(window_contains(d, 10, 12));  // through its owner's owner
  EXPECT_FALSE(window_contains(d, 10, 14));
  EXPECT_FALSE(window_contains(d, 0, 10));
  EXPECT_FALSE(window_contains(d, 10, 999));

  EXPECT_EQ(find_owned_window(d, 10), 11u);
  d.windows[1].no_activate = true;
  EXPECT_EQ(find_owned_window(d, 10), 12u);
  EXPECT_EQ(find_owned_window(d, 14), std::nullopt);
}

}  // namespace
