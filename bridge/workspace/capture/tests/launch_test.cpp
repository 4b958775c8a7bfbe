// The launch: its outcomes over a scripted installation check, then Chromium
// found verified, started by the capture, and running without a debug port,
// through the installed query helper.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "bridge/workspace/capture/tests/attach_rig.hpp"
#include "tests/support/co_assert.hpp"

namespace {

using namespace attach_rig;
using application_capture::CaptureContext;
using application_capture::launch_and_attach;
using applications::TabEntry;

TabEntry tab(std::string id) { return TabEntry{std::move(id), "title", "", {}}; }

std::vector<std::string> ids(const std::vector<TabEntry>& tabs) {
  std::vector<std::string> out;
  for (const auto& t : tabs) out.push_back(t.id);
  return out;
}

TEST(LaunchTabs, TheControlledBrowsersTabsStayFirst) {
  const std::set<std::string> opened = {"b1", "b2"};
  struct Case {
    std::vector<std::string> before;
    std::vector<std::string> mapped;
    std::vector<std::string> after;
  } cases[] = {
      {{}, {"a"}, {"a"}},
      {{"old1", "old2"}, {"a", "b"}, {"a", "b"}},
      {{"old", "b2", "old2", "b1"}, {"a"}, {"b2", "b1", "a"}},
      {{"b1"}, {"b1x", "a"}, {"b1", "b1x", "a"}},
  };
  for (const auto& c : cases) {
    std::vector<TabEntry> before, mapped;
    for (const auto& id : c.before) before.push_back(tab(id));
    for (const auto& id : c.mapped) mapped.push_back(tab(id));
    EXPECT_EQ(ids(application_capture::replace_application_tabs(before, opened, mapped)), c.after);
  }
}

TEST(LaunchSettings, TheProductsLimits) {
  const application_capture::LaunchSettings settings;
  EXPECT_EQ(settings.start_limit, 30s);
  EXPECT_EQ(settings.start_poll, 250ms);
  EXPECT_EQ(settings.map_limit, 30s);
  EXPECT_EQ(settings.map_pause, 1s);
  EXPECT_TRUE(settings.extra_arguments.empty());
  EXPECT_FALSE(settings.verify);
  EXPECT_FALSE(settings.focus);
}

// Over a scripted installation check: each outcome before the mapping, and
// the tab list left as it was.
TEST(LaunchOutcomes, EachRefusalBeforeTheMapping) {
  // The scripted process's debug port accepts connections and never answers.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const platform::Process process{4242, "/usr/bin/true", "2026-01-01T00:00:00.0000000Z", ntohs(address.sin_port),
                                  std::nullopt};
  struct Case {
    std::string name;
    std::vector<platform::Observation> seen;  // in turn; the last repeats
    bool same_process = true;
    std::string text;
  } cases[] = {
      {"running without a debug port", {{true, "/usr/bin/true", true, std::nullopt, "running"}}, true,
       "应用已运行但没有可接入的调试接口，请正常退出应用后重新打开。"},
      {"no installation", {{false, std::nullopt, false, std::nullopt, "missing"}}, true, "未找到可核验的应用安装。"},
      {"a relative executable", {{true, "true", false, std::nullopt, ""}}, true,
       "the application executable is not an absolute path"},
      {"never ready", {{true, "/usr/bin/true", false, std::nullopt, ""}}, true,
       "应用已启动，但调试接口尚未就绪，请稍后重试。"},
      {"another port",
       {{true, "/usr/bin/true", false, std::nullopt, ""},
        {true, "/usr/bin/true", false, std::nullopt, ""},
        {true, "/usr/bin/true", true, process, ""}},
       true,
       "应用启动端口与当前实例不匹配，已拒绝接入。"},
      {"a changed process", {{true, "/usr/bin/true", true, process, ""}}, false, "应用身份已变化，已拒绝恢复窗口。"},
      {"a mapping that never ends", {{true, "/usr/bin/true", true, process, ""}}, true,
       "等待可接入的应用窗口超时，请确认应用已打开后重试。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    TempDir folder;
    auto settings = std::make_shared<application_capture::CaptureSettings>();
    auto seen = std::make_shared<std::deque<platform::Observation>>(c.seen.begin(), c.seen.end());
    settings->launch.verify = [seen](const applications::formats::CatalogEntry&) -> awaitable<Result<platform::Observation>> {
      platform::Observation next = seen->front();
      if (seen->size() > 1) seen->pop_front();
      co_return next;
    };
    // The launch's check, then one more before the launched instance shows.
    settings->launch.start_limit = 50ms;
    settings->launch.start_poll = 10ms;
    // Nothing answers on the scripted process's port: the mapping waits.
    settings->launch.map_limit = 200ms;
    settings->launch.map_pause = 10ms;
    const bool same = c.same_process;
    settings->attach.query_process = [same](const platform::Process&) -> awaitable<Result<bool>> { co_return same; };
    auto focused = std::make_shared<std::vector<std::uint32_t>>();
    settings->launch.focus = [focused](std::uint32_t pid) -> awaitable<void> {
      focused->push_back(pid);
      co_return;
    };
    Capture capture(io, chromium_entry(folder.path / "profile"), folder.path, settings);
    capture.context->tabs = {tab("kept")};
    test_support::run(io, [&]() -> awaitable<void> {
      auto launched = co_await launch_and_attach(*capture.context, *capture.viewer);
      CO_ASSERT(!launched.ok());
      EXPECT_EQ(launched.error().message(), c.text);
    });
    EXPECT_EQ(ids(capture.context->tabs), std::vector<std::string>{"kept"});
    const auto got = capture.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(common::json::write(got[0]), R"({"message":"正在等待应用窗口","state":"connecting","type":"state"})");
    if (c.text == "等待可接入的应用窗口超时，请确认应用已打开后重试。")
      EXPECT_EQ(*focused, std::vector<std::uint32_t>{4242});
    else
      EXPECT_TRUE(focused->empty());
  }
  ::close(silent);
}

// Chromium through the installed helper.
class LaunchTest : public HelperTest {
protected:
  void SetUp() override {
    HelperTest::SetUp();
    if (!test_support::chromium_installed()) ORVELLA_SKIP_UNLESS_REQUIRED("no Chromium at /usr/lib/chromium/chromium");
    settings->launch.focus = [this](std::uint32_t pid) -> awaitable<void> {
      focused.push_back(pid);
      co_return;
    };
  }

  std::shared_ptr<application_capture::CaptureSettings> settings =
      std::make_shared<application_capture::CaptureSettings>();
  std::vector<std::uint32_t> focused;
  TempDir folder;
};

// The pids of the processes whose command line carries `profile` as their
// profile folder and runs the browser itself (not one of its helpers).
std::vector<pid_t> browsers_on(const fs::path& profile) {
  std::vector<pid_t> out;
  const std::string flag = "--user-data-dir=" + profile.string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool has_profile = false, helper = false;
    for (std::size_t at = 0; at < all.size();) {
      const std::size_t end = all.find('\0', at);
      const std::string arg = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
      has_profile = has_profile || arg == flag;
      helper = helper || arg.rfind("--type=", 0) == 0;
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (has_profile && !helper) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  // A browser forks its helpers and execs them: until the exec a child still
  // shows the browser's own command line. Such a child is no second browser.
  const std::vector<pid_t> found = out;
  std::erase_if(out, [&](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("PPid:", 0) == 0)
        return std::find(found.begin(), found.end(), static_cast<pid_t>(std::stoi(line.substr(5)))) != found.end();
    return false;
  });
  return out;
}

std::vector<std::string> cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = all.find('\0', at);
    out.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

TEST_F(LaunchTest, AVerifiedInstanceIsFocusedAndNotStartedAgain) {
  Browser browser;
  browser.start();
  Capture capture(io, chromium_entry(browser.profile.path), folder.path, settings);
  run([&]() -> awaitable<void> {
    CaptureContext& context = *capture.context;
    // The helper sees the browser a moment after its start.
    std::function<awaitable<bool>()> seen = [&]() -> awaitable<bool> {
      co_await applications::verify_installation(context.application);
      co_return context.application.process.has_value();
    };
    auto waited = test_support::co_eventually(std::move(seen), 20s, 100ms);
    (void)co_await std::move(waited);
    CO_ASSERT(context.application.process);
    auto launched = co_await launch_and_attach(context, *capture.viewer);
    CO_ASSERT(launched.ok());
    if (!launched) co_return;
    EXPECT_EQ(context.application.process->pid, static_cast<std::uint32_t>(browser.child->pid()));
    EXPECT_EQ(focused, std::vector<std::uint32_t>{static_cast<std::uint32_t>(browser.child->pid())});
    CO_ASSERT(context.tabs.size() == 1);
    EXPECT_EQ(context.selected, context.tabs.front().id);
    CO_ASSERT(context.page);
    const auto got = capture.drain();
    CO_ASSERT(got.size() == 4);
    EXPECT_EQ(got[0].at("state"), "connecting");
    EXPECT_EQ(got[1].at("type"), "tabs");
    EXPECT_EQ(got[2].at("stream"), context.page->stream.to_string());
    EXPECT_EQ(got[3].at("state"), "recording");
  });
  EXPECT_EQ(browsers_on(browser.profile.path), std::vector<pid_t>{browser.child->pid()});
}

TEST_F(LaunchTest, ARunningInstanceWithoutADebugPortIsRefusedAndNotStartedAgain) {
  TempDir profile;
  common::process::Command command;
  command.program = test_support::kChromium;
  command.args = test_support::chromium_flags();
  command.args.push_back("--user-data-dir=" + profile.path.string());
  command.args.push_back("about:blank");
  auto child = common::process::spawn(command);
  ASSERT_TRUE(child.ok()) << child.error().chain();
  ASSERT_TRUE(test_support::eventually([&] { return browsers_on(profile.path).size() == 1; }, 20s));
  Capture capture(io, chromium_entry(profile.path), folder.path, settings);
  capture.context->tabs = {tab("kept")};
  run([&]() -> awaitable<void> {
    auto launched = co_await launch_and_attach(*capture.context, *capture.viewer);
    CO_ASSERT(!launched.ok());
    EXPECT_EQ(launched.error().message(), "应用已运行但没有可接入的调试接口，请正常退出应用后重新打开。");
  });
  EXPECT_EQ(browsers_on(profile.path), std::vector<pid_t>{child->pid()});
  EXPECT_EQ(ids(capture.context->tabs), std::vector<std::string>{"kept"});
  EXPECT_TRUE(focused.empty());
}

TEST_F(LaunchTest, ALaunchedInstanceRunsOnItsOwnAndIsAttached) {
  TempDir profile;
  // The desktop's own window focus, on the capture's blocking pool (with no
  // window of the headless browser to find, it changes nothing).
  settings->launch.focus = {};
  // Test-only arguments after the launch's own: root needs --no-sandbox.
  settings->launch.extra_arguments = test_support::chromium_flags();
  settings->launch.extra_arguments.push_back("--window-size=1280,720");
  settings->launch.extra_arguments.push_back("about:blank");
  // What the launched program must not get from us.
  ::setenv("ELECTRON_RUN_AS_NODE", "1", 1);
  ::setenv("NODE_OPTIONS", "--inspect", 1);
  ::setenv("ORVELLA_LAUNCH_MARK", "kept", 1);
  const fs::path marker = folder.path / "marker";
  const int held = ::open(marker.c_str(), O_CREAT | O_RDWR, 0600);  // no O_CLOEXEC: a descriptor of ours
  ASSERT_GE(held, 0);

  pid_t pid = -1;
  {
    Capture capture(io, chromium_entry(profile.path), folder.path, settings);
    run([&]() -> awaitable<void> {
      CaptureContext& context = *capture.context;
      auto launched = co_await launch_and_attach(context, *capture.viewer);
      CO_ASSERT(launched.ok());
      if (!launched) co_return;
      CO_ASSERT(context.application.process);
      pid = static_cast<pid_t>(context.application.process->pid);
      CO_ASSERT(context.page);
      const auto got = capture.drain();
      CO_ASSERT(got.size() == 4);
      EXPECT_EQ(got[0].at("state"), "connecting");
      EXPECT_EQ(got[1].at("type"), "tabs");
      EXPECT_EQ(got[2].at("type"), "reset");
      EXPECT_EQ(got[3].at("state"), "recording");

      const platform::Process& process = *context.application.process;
      const std::vector<std::string> args = cmdline(pid);
      const std::vector<std::string> expected = {
          "/usr/lib/chromium/chromium",
          "--remote-debugging-port=" + std::to_string(process.port),
          "--remote-debugging-address=127.0.0.1",
      };
      CO_ASSERT(args.size() > 8);
      EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3), expected);
      EXPECT_EQ(args[3].rfind("--inspect=127.0.0.1:", 0), 0u) << args[3];
      const std::string inspector = args[3].substr(std::string("--inspect=127.0.0.1:").size());
      EXPECT_NE(inspector, std::to_string(process.port));
      EXPECT_GT(std::stoi(inspector), 0);
      EXPECT_EQ(std::vector<std::string>(args.begin() + 4, args.begin() + 7),
                (std::vector<std::string>{"--user-data-dir=" + profile.path.string(), "--no-first-run",
                                          "--no-default-browser-check"}));
      EXPECT_EQ(std::vector<std::string>(args.begin() + 7, args.end()), settings->launch.extra_arguments);
    });
  }
  ::close(held);
  ::unsetenv("ELECTRON_RUN_AS_NODE");
  ::unsetenv("NODE_OPTIONS");
  ::unsetenv("ORVELLA_LAUNCH_MARK");
  ASSERT_GT(pid, 0);
  const fs::path proc = "/proc/" + std::to_string(pid);
  EXPECT_EQ(fs::read_symlink(proc / "cwd"), "/usr/lib/chromium");
  std::ifstream in(proc / "environ");
  std::string environ((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(environ.find("ELECTRON_RUN_AS_NODE="), std::string::npos);
  EXPECT_EQ(environ.find("NODE_OPTIONS="), std::string::npos);
  EXPECT_NE(environ.find("ORVELLA_LAUNCH_MARK=kept"), std::string::npos);
  for (const char* stream : {"0", "1", "2"}) EXPECT_EQ(fs::read_symlink(proc / "fd" / stream), "/dev/null") << stream;
  for (const auto& fd : fs::directory_iterator(proc / "fd")) {
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(fd.path(), ec), marker) << fd.path();
  }
  // The capture's context is gone; the application runs on, in a session of its own.
  EXPECT_EQ(browsers_on(profile.path), std::vector<pid_t>{pid});
  EXPECT_EQ(::getsid(pid), pid);
  // Once killed it is reaped: no zombie stays behind.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(test_support::eventually([&] { return !fs::exists(proc); }, 10s));
}

}  // namespace
