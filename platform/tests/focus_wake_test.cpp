#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/focus.hpp"
#include "platform/resolve.hpp"
#include "platform/tests/fake_control.hpp"
#include "platform/wake.hpp"
#include "platform/window_token.hpp"

namespace {

using namespace tandry_platform;
using platform_test::FakeControl;
using testing::ElementsAre;
using testing::IsEmpty;

CaptureTarget target_of(FakeControl& c, std::uint64_t handle) {
  for (auto& s : list_app_windows(c))
    if (s.hwnd == handle) return s;
  ADD_FAILURE() << "no source for " << handle;
  return {};
}

CaptureTarget screen() { return list_screens(*std::make_unique<platform_test::FakeDesktop>()).front(); }

TEST(Focus, ScreenTarget) {
  FakeControl c;
  EXPECT_EQ(target_rect(c, screen()), (WindowBounds{0, 0, 1920, 1080}));
  focus_for_input(c, screen(), InputType::leftClick);
  activate_target(c, screen());
  EXPECT_THAT(c.actions, IsEmpty());
  c.d.screen = {0, 0};
  CaptureTarget s = screen();
  s.bounds = WindowBounds{1, 2, 3, 4};
  EXPECT_EQ(target_rect(c, s), s.bounds);
}

TEST(Focus, WindowRectangles) {
  FakeControl c;
  auto& w = c.d.shown(5, "Editor", 1);
  CaptureTarget t = target_of(c, 5);
  EXPECT_EQ(target_rect(c, t), (WindowBounds{10, 20, 800, 600}));
  w.frame_bounds = Rect{10, 20, 10, 620};
  EXPECT_EQ(target_rect(c, t), (WindowBounds{10, 20, 1, 600}));
  c.d.windows.clear();
  EXPECT_EQ(target_rect(c, t), t.bounds);
  t.bounds.reset();
  EXPECT_EQ(target_rect(c, t), std::nullopt);
}

TEST(Focus, OnlyInputEventsBringTheTargetForward) {
  for (const char* type : {"mouseMove", "mouseScroll", "keyboardReplace", "keyboardRelease", "releaseButtonLeft", "LeftClick"}) {
    FakeControl c;
    c.d.shown(5, "Editor", 1);
    focus_for_input(c, target_of(c, 5), input_type(type));
    EXPECT_THAT(c.actions, IsEmpty()) << type;
  }
  for (const char* type : {"leftClick", "keyboardType", "text", "mouseClick", "scrollUp"}) {
    FakeControl c;
    c.d.shown(5, "Editor", 1);
    focus_for_input(c, target_of(c, 5), input_type(type));
    EXPECT_THAT(c.actions, ElementsAre("maximise 5", "front 5")) << type;
  }
}

TEST(Focus, NothingWhenTheTargetOrItsDialogIsInFront) {
  FakeControl c;
  c.d.shown(5, "Editor", 1);
  auto& dialog = c.d.shown(6, "Save as", 1);
  dialog.has_owner = true;
  dialog.owner = 5;
  const auto t = target_of(c, 5);
  c.front = 5;
  focus_for_input(c, t, InputType::leftClick);
  c.front = 6;
  focus_for_input(c, t, InputType::keyboardType);
  c.d.inner[77] = 5;
  c.front = 77;
  focus_for_input(c, t, InputType::leftClick);
  EXPECT_THAT(c.actions, IsEmpty());
  EXPECT_TRUE(target_in_front(c, t));
  c.front = 9;
  EXPECT_FALSE(target_in_front(c, t));
}

TEST(Focus, DisabledTargetActivatesItsDialogUnmaximised) {
  FakeControl c;
  auto& main = c.d.shown(5, "Editor", 1);
  auto& dialog = c.d.shown(6, "Save as", 1);
  dialog.has_owner = true;
  dialog.owner = 5;
  auto t = target_of(c, 5);
  c.d.windows[0].disabled = true;
  (void)main;
  c.front = 9;
  focus_for_input(c, t, InputType::leftClick);
  EXPECT_THAT(c.actions, ElementsAre("front 6"));
}

TEST(Focus, Activation) {
  FakeControl c;
  c.d.shown(5, "Editor", 1);
  c.d.shown(6, "Pinned", 1);
  c.d.shown(7, "Fixed", 1);
  c.d.hidden(8, "Hidden", 2);
  c.d.shown(9, "Stowed", 3).minimised = true;
  c.d.shown(10, "Tray", 4, "Chrome_WidgetWin_0");
  c.fixed_size.insert(7);
  activate_window(c, 5, false);
  activate_window(c, 6, true);
  activate_window(c, 7, false);
  activate_window(c, 8, true);
  activate_window(c, 9, true);
  activate_window(c, 10, false);
  activate_window(c, 0, false);
  activate_window(c, 404, false);
  EXPECT_THAT(c.actions, ElementsAre("maximise 5", "front 5", "front 6", "front 7", "show 8", "restore 8", "front 8",
                                     "restore 9", "front 9"));
  c.actions.clear();
  activate_window(c, 5, false);  // already maximised
  EXPECT_THAT(c.actions, ElementsAre("front 5"));
}

TEST(Focus, ForegroundTerminal) {
  struct Case {
    std::string cls, exe;
    bool terminal;
  };
  const std::vector<Case> cases = {
      {"XTerm", "xterm", true},         {"Windows Console Host", "app", true}, {"Notepad", "pwsh.exe", true},
      {"notcmdx", "app", true},         {"Gedit", "gedit", false},             {"kitty", "kitty", true},
      {"Org.gnome.Nautilus", "nautilus", false},
  };
  for (const auto& k : cases) {
    FakeControl c;
    c.d.shown(5, "W", 1, k.cls);
    c.d.process(1, k.exe);
    c.front = 5;
    EXPECT_EQ(foreground_is_terminal(c), k.terminal) << k.cls << " " << k.exe;
  }
  FakeControl none;
  EXPECT_FALSE(foreground_is_terminal(none));
}

// Resolution.

struct Resolve : testing::Test {
  FakeControl c;
  void SetUp() override {
    c.d.shown(5, "Chat - WeChat", 1);
    c.d.process(1, "WeChat.exe");
    c.d.shown(6, "Untitled - Notepad", 2);
    c.d.process(2, "notepad.exe");
    c.d.shown(7, "Ünïcode Σίσυφος", 3);
    c.d.process(3, "tool");
  }
  common::Result<CaptureTarget> run(TargetRequest r) { return resolve_target(c, r); }
  std::string error_of(TargetRequest r) {
    auto got = run(std::move(r));
    return got.ok() ? "ok: " + got->id : got.error().message();
  }
};

TEST_F(Resolve, ErrorTexts) {
  EXPECT_EQ(error_of({}), kNothingFoundText);
  EXPECT_EQ(error_of({.mode = "app"}), kNoAppKeywordText);
  EXPECT_EQ(error_of({.mode = "app", .app = "  "}), kNoAppKeywordText);
  EXPECT_EQ(error_of({.mode = "other"}), kNothingFoundText);
  EXPECT_EQ(error_of({.mode = "app", .app = " Missing "}), "未检测到目标应用窗口「Missing」，请确认应用已启动后重试");
  EXPECT_EQ(error_of({.id = "window:999:0", .resume_token = "tnwin:garbage"}), kNothingFoundText);
}

TEST_F(Resolve, ScreenAndIds) {
  EXPECT_EQ(run({.mode = " Screen "})->id, "screen:0:0");
  EXPECT_EQ(run({.id = "screen:0:0"})->id, "screen:0:0");
  EXPECT_EQ(error_of({.id = "screen:1:0"}), kNothingFoundText);
  EXPECT_EQ(run({.id = "screen:1:0", .mode = "screen"})->id, "screen:0:0");
  EXPECT_EQ(run({.id = "window:6:0", .mode = "app", .app = "WeChat"})->id, "window:6:0");
}

TEST_F(Resolve, Tokens) {
  auto token = [](window_token::WindowResumeTokenPayload p) { return window_token::encode(p); };
  EXPECT_EQ(run({.resume_token = token({.kind = "window", .id = "window:6:0"})})->hwnd, 6u);
  // The handle is gone: executable and title, then executable alone, then app name, then title.
  EXPECT_EQ(run({.resume_token = token({.kind = "window", .id = "window:1:0", .title = "Untitled - Notepad",
                                         .executable_name = "NOTEPAD.EXE"})})->hwnd, 6u);
  EXPECT_EQ(run({.resume_token = token({.kind = "window", .id = "window:1:0", .title = "Other",
                                         .executable_name = "wechat.exe"})})->hwnd, 5u);
  EXPECT_EQ(run({.resume_token = token({.kind = "window", .id = "window:1:0", .app_name = "TOOL"})})->hwnd, 7u);
  EXPECT_EQ(run({.resume_token = token({.kind = "window", .id = "w", .title = "Untitled - Notepad"})})->hwnd, 6u);
  EXPECT_EQ(run({.resume_token = token({.kind = "screen", .id = "screen:9:9"})})->id, "screen:0:0");
  EXPECT_EQ(run({.resume_token = "  " + token({.kind = "window", .id = "window:7:0"}) + " "})->hwnd, 7u);
  EXPECT_EQ(run({.resume_token = "nope", .mode = "app", .app = "notepad"})->hwnd, 6u);
  // Every listed source carries a token that names it again.
  for (const auto& s : list_capture_sources(c)) {
    ASSERT_TRUE(s.resume_token) << s.id;
    EXPECT_EQ(run({.resume_token = s.resume_token})->id, s.id);
  }
}

TEST_F(Resolve, Keywords) {
  const auto sources = list_capture_sources(c);
  auto hit = [&](std::string_view k) {
    auto s = match_keyword(sources, k);
    return s ? s->hwnd : 0;
  };
  EXPECT_EQ(hit("WeChat"), 5u);      // exact, by stem
  EXPECT_EQ(hit("Notepad.EXE"), 6u);  // exact, whole
  EXPECT_EQ(hit("chat"), 5u);        // contained
  EXPECT_EQ(hit("untitled"), 6u);     // title
  EXPECT_EQ(hit("ΣΊΣΥΦΟΣ"), 7u);     // full Unicode lower-casing of the title
  EXPECT_EQ(hit("ÜNÏCODE"), 7u);
  EXPECT_EQ(hit("  "), 0u);
  EXPECT_EQ(hit("zzz"), 0u);
  c.d.shown(8, "Another", 4);
  c.d.process(4, "chat.exe");
  EXPECT_EQ(match_keyword(list_capture_sources(c), "chat")->hwnd, 8u);  // an exact hit later wins
}

// Waking.

struct FakeTray final : TrayItems {
  std::vector<std::string> pokes;
  bool found = true;
  std::function<void(bool)> on_poke;
  bool poke(const CaptureTarget& t, bool secondary) override {
    pokes.push_back((secondary ? "secondary " : "primary ") + t.name);
    if (on_poke) on_poke(secondary);
    return found;
  }
};

struct FakeLauncher final : Launcher {
  std::vector<std::string> started;
  bool fails = false;
  std::function<void()> on_start;
  common::Result<void> start(const std::string& path, const std::optional<std::string>& cwd) override {
    started.push_back(path + " in " + cwd.value_or("-"));
    if (fails) return common::fail("no such file");
    if (on_start) on_start();
    return common::ok();
  }
};

struct Wake : testing::Test {
  FakeControl c;
  FakeTray tray;
  FakeLauncher launcher;
  std::vector<int> pauses;
  std::vector<std::string> logs;
  WakeEnv env{c, tray, launcher, [this](std::chrono::milliseconds d) { pauses.push_back(int(d.count())); },
              [this](bool warn, std::string_view m, std::vector<LogField> f) {
                std::string line = std::string(warn ? "WARN " : "INFO ") + std::string(m);
                for (auto& x : f) line += " " + x.name + "=" + x.value;
                logs.push_back(line);
              },
              4242};

  // A tray-only application: a hidden window of process 1, whose image is a real file.
  CaptureTarget hidden_app(std::string exe = "sh") {
    c.d.hidden(5, "App", 1);
    c.d.processes[1] = {"/bin/" + exe, exe};
    return target_of(c, 5);
  }
  void show_window(std::uint64_t h, std::uint32_t pid, std::string exe) {
    c.d.shown(h, "Main", pid);
    c.d.processes[pid] = {"/bin/" + exe, exe};
  }
};

TEST_F(Wake, ScreenAndVisibleTargets) {
  CaptureTarget s = screen();
  EXPECT_TRUE(wake_target(env, s).ok());
  c.d.shown(5, "Editor", 1);
  auto t = target_of(c, 5);
  t.bounds.reset();
  EXPECT_TRUE(wake_target(env, t).ok());
  EXPECT_THAT(c.actions, ElementsAre("maximise 5", "front 5"));
  EXPECT_EQ(t.bounds, (WindowBounds{10, 20, 800, 600}));
  EXPECT_THAT(tray.pokes, IsEmpty());
  EXPECT_THAT(launcher.started, IsEmpty());
}

TEST_F(Wake, PinnedTargets) {
  c.d.shown(5, "Editor", 1);
  auto t = target_of(c, 5);
  t.pinned = true;
  EXPECT_TRUE(wake_target(env, t).ok());
  EXPECT_THAT(c.actions, ElementsAre("front 5"));
  c.d.windows.clear();
  c.d.shown(6, "Other window", 1);
  auto got = wake_target(env, t);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), kPinnedGoneText);
}

TEST_F(Wake, TrayItemShowsTheWindowWithinSixLooks) {
  auto t = hidden_app();
  int looks = 0;
  tray.on_poke = [&](bool) { looks = 0; };
  env.pause = [&](std::chrono::milliseconds d) {
    pauses.push_back(int(d.count()));
    if (++looks == 3) show_window(9, 1, "sh");
  };
  ASSERT_TRUE(wake_target(env, t).ok());
  EXPECT_EQ(t.hwnd, 9u);
  EXPECT_THAT(tray.pokes, ElementsAre("primary App"));
  EXPECT_EQ(pauses, (std::vector<int>{30, 30, 30, 50}));
  EXPECT_THAT(launcher.started, IsEmpty());
}

TEST_F(Wake, LookCountsWhenNothingWorks) {
  c.d.hidden(5, "App", 1, "Chrome_WidgetWin_0");  // activation leaves a tray-related class alone
  c.d.processes[1] = {"/bin/sh", "sh"};
  CaptureTarget t;
  for (auto& s : list_app_windows(c)) t = s;
  ASSERT_EQ(t.hwnd, 5u);
  auto got = wake_target(env, t);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), cannot_wake_text("App"));
  std::vector<int> want(6, 30);
  want.insert(want.end(), 8, 30);
  want.insert(want.end(), 20, 60);
  want.insert(want.end(), 8, 30);
  EXPECT_EQ(pauses, want);
  EXPECT_THAT(tray.pokes, ElementsAre("primary App", "secondary App"));
  EXPECT_THAT(launcher.started, ElementsAre("/bin/sh in /bin"));
  EXPECT_THAT(logs, ElementsAre("INFO Triggered single-instance executable launch to wake tray application "
                                "exe_path=/bin/sh target_name=App"));
}

TEST_F(Wake, StartedExecutableShowsAWindowOfANewProcess) {
  auto t = hidden_app();
  tray.found = false;
  launcher.on_start = [&] { show_window(9, 77, "sh"); };
  ASSERT_TRUE(wake_target(env, t).ok());
  EXPECT_EQ(t.hwnd, 9u);
  EXPECT_EQ(pauses, (std::vector<int>{60, 50}));
}

TEST_F(Wake, FailedStartIsLoggedAndActivationGoesOn) {
  auto t = hidden_app();
  tray.found = false;
  launcher.fails = true;
  ASSERT_TRUE(wake_target(env, t).ok());  // activation shows the hidden window itself
  EXPECT_THAT(logs, ElementsAre("WARN Failed to spawn tray application executable for wake-up exe_path=/bin/sh "
                                "error=no such file"));
  EXPECT_THAT(c.actions, testing::Contains("show 5"));
  EXPECT_EQ(t.hwnd, 5u);
}

TEST_F(Wake, NeverStarts) {
  struct Case {
    std::string exe;
    std::string path;
    std::uint32_t pid;
  };
  const std::vector<Case> cases = {
      {"sh", "/bin/sh", 4242},                          // ourselves
      {"mytandrytool", "/bin/sh", 1},                   // the name says it is ours
      {"explorer.exe", "/bin/sh", 1},                   // a system executable
      {"OrvellaHost", "/opt/orvella/OrvellaHost", 1},   // our own programs
      {"sh", "/opt/orvella/orvella-bridge-desktop", 1},
      {"sh", "/no/such/file", 1},                       // not a file
      {"sh", "/bin", 1},
  };
  for (const auto& k : cases) {
    CaptureTarget t;
    t.pid = k.pid;
    t.executable = k.exe;
    EXPECT_FALSE(may_start(env, t, k.path)) << k.exe << " " << k.path;
  }
  CaptureTarget ok;
  ok.pid = 1;
  ok.executable = "sh";
  EXPECT_TRUE(may_start(env, ok, std::string("/bin/sh")));
  EXPECT_FALSE(may_start(env, ok, std::nullopt));
  ok.pid.reset();
  EXPECT_FALSE(may_start(env, ok, std::string("/bin/sh")));
}

}  // namespace
