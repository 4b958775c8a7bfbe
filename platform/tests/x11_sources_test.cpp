#include <gtest/gtest.h>

#include <algorithm>

#include "common/x11/tests/test_windows_client.hpp"
#include "platform/capture_sources.hpp"
#include "tests/support/eventually.hpp"

namespace {

using tandry_platform::CaptureTarget;

std::vector<CaptureTarget> of_pid(const std::vector<CaptureTarget>& all, pid_t pid) {
  std::vector<CaptureTarget> out;
  std::copy_if(all.begin(), all.end(), std::back_inserter(out),
               [&](const auto& t) { return t.pid == static_cast<std::uint32_t>(pid); });
  return out;
}

TEST(PlatformX11, ListsTheDesktopsWindowsLikeTheClassificationSays) {
  x11_test::TestWindows shown(ORVELLA_TEST_WINDOWS,
                              {"title=Alpha;geometry=500x400+20+30", "title=Beta;geometry=300x200+600+50",
                               "title=Palette;type=utility", "title=Stowed;show=iconic",
                               "title=Tiny;geometry=60x40+0+0", "title=Its hidden one;show=hidden"});
  x11_test::TestWindows background(ORVELLA_TEST_WINDOWS,
                                   {"title=Background;show=hidden;geometry=640x480+0+0",
                                    "title=Owned;show=hidden;owner=0", "title=  ;show=hidden"});
  const auto all = tandry_platform::list_capture_sources();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0].id, "screen:0:0");
  EXPECT_EQ(all[0].bounds, (tandry_platform::WindowBounds{0, 0, 1280, 1024}));
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const auto& t) { return t.is_screen; }), 1);

  const auto mine = of_pid(all, shown.pid());
  std::vector<std::string> names;
  for (const auto& t : mine) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Stowed", "Beta", "Alpha"}));
  ASSERT_EQ(mine.size(), 3u);
  const auto& alpha = mine[2];
  EXPECT_EQ(alpha.id, "window:" + std::to_string(shown.ids()[0]) + ":0");
  EXPECT_EQ(alpha.hwnd, shown.ids()[0]);
  EXPECT_EQ(alpha.executable, "x11_test_windows");
  EXPECT_EQ(alpha.app_name, "x11_test_windows");
  EXPECT_EQ(alpha.bounds_source, "window");
  ASSERT_TRUE(alpha.bounds.has_value());
  EXPECT_GE(alpha.bounds->width, 500u);   // the frame, decorations included
  EXPECT_GT(alpha.bounds->height, 400u);

  // A process without a shown window offers its best hidden window, after the shown ones.
  const auto hidden = of_pid(all, background.pid());
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(hidden[0].name, "Background");
  EXPECT_EQ(hidden[0].bounds, (tandry_platform::WindowBounds{0, 0, 640, 480}));
  const auto pos = [&](const std::string& id) {
    return std::find_if(all.begin(), all.end(), [&](const auto& t) { return t.id == id; }) - all.begin();
  };
  EXPECT_GT(pos(hidden[0].id), pos(alpha.id));
}

TEST(PlatformX11, ProcessImageReadsProc) {
  const auto self = tandry_platform::process_image(static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(self.name, "platform_x11_tests");
  ASSERT_TRUE(self.path.has_value());
  EXPECT_EQ(self.path->substr(self.path->size() - 19), "/platform_x11_tests");
  EXPECT_FALSE(tandry_platform::process_image(0).name.has_value());
}

}  // namespace

namespace {

TEST(PlatformX11, ContainmentFollowsOwnersAndTheLivenessOfWindows) {
  auto desktop = tandry_platform::system_desktop();
  std::uint64_t main_window = 0;
  {
    x11_test::TestWindows w(ORVELLA_TEST_WINDOWS, {"title=Main", "title=Owned dialog;owner=0;type=dialog",
                                                   "title=Unrelated", "title=Palette;show=hidden"});
    main_window = w.ids()[0];
    EXPECT_TRUE(tandry_platform::window_contains(*desktop, main_window, w.ids()[1]));
    EXPECT_FALSE(tandry_platform::window_contains(*desktop, main_window, w.ids()[2]));
    EXPECT_EQ(tandry_platform::find_owned_window(*desktop, main_window), w.ids()[1]);
    tandry_platform::CaptureTarget t;
    t.hwnd = main_window;
    EXPECT_TRUE(tandry_platform::is_target_alive(*desktop, t));
    t.hwnd = w.ids()[3];
    EXPECT_FALSE(tandry_platform::is_target_alive(*desktop, t));
  }
  // The fixture has ended; the server forgets its windows once it has seen the client go.
  tandry_platform::CaptureTarget gone;
  gone.hwnd = main_window;
  EXPECT_TRUE(test_support::eventually([&] { return !tandry_platform::is_target_alive(*desktop, gone); }));
}

}  // namespace
