// Chromium with windows of its own (run under Xvfb and openbox): what the
// helper reads of its processes, which of its pages are shown in windows as
// tabs, windows and minimising change, the launch's waiting loop, and the
// window observer beside a second, controlled Chromium.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bridge/sources/devtools/cdp.hpp"
#include "bridge/sources/devtools/controlled_browser.hpp"
#include "bridge/sources/devtools/endpoint.hpp"
#include "bridge/sources/platform_query/proc.hpp"
#include "bridge/sources/query_runner.hpp"
#include "bridge/sources/tests/browser_limits.hpp"
#include "bridge/sources/verified_application.hpp"
#include "bridge/sources/windows/window_mapping.hpp"
#include "bridge/sources/windows/window_observer.hpp"
#include "common/async/task.hpp"
#include "common/core/random.hpp"
#include "common/json/json.hpp"
#include "common/process/process.hpp"
#include "tests/support/chromium.hpp"
#include "tests/support/devtools_peer.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/require.hpp"
#include "tests/support/run.hpp"

namespace bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using applications::VerifiedApplication;
using common::json::Value;

class Headed : public ::testing::Test {
protected:
  void SetUp() override {
    if (!test_support::chromium_installed()) ORVELLA_SKIP_UNLESS_REQUIRED("chromium is not installed");
    if (!std::getenv("DISPLAY")) ORVELLA_SKIP_UNLESS_REQUIRED("no display");
    // A windowed Chromium aborts when the rig's session bus drops its
    // connection; without a bus it runs. The browsers inherit our environment.
    // The bus is kept for the one short-lived browser that needs it.
    static const std::optional<std::string> bus = [] {
      const char* value = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      return value ? std::optional<std::string>(value) : std::nullopt;
    }();
    session_bus_ = bus;
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    saved_ = platform::query_settings();
    platform::query_settings().helper = ORVELLA_QUERY_HELPER;
    fs::create_directories(dir_);
  }
  void TearDown() override {
    platform::query_settings() = saved_;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Chromium with windows, on `port` with `profile`, opening `url`.
  common::process::Child start(const fs::path& profile, std::uint16_t port, const std::string& url,
                               const std::vector<std::string>& extra = {}, bool with_bus = false) {
    common::process::Command c;
    if (with_bus && session_bus_) c.env_set.emplace_back("DBUS_SESSION_BUS_ADDRESS", *session_bus_);
    c.program = test_support::kChromium;
    c.args = test_support::chromium_flags(false);
    c.args.insert(c.args.end(), extra.begin(), extra.end());
    c.args.push_back("--remote-debugging-port=" + std::to_string(port));
    c.args.push_back("--user-data-dir=" + profile.string());
    c.args.push_back(url);
    auto child = common::process::spawn(c);
    if (!child.ok()) throw std::runtime_error("chromium did not start: " + child.error().chain());
    return std::move(*child);
  }

  static applications::formats::CatalogEntry entry(const fs::path& profile) {
    return {"chromium", "Chromium", "Chromium.exe", "", {}, {}, "", std::nullopt, profile.string()};
  }

  // The installation check's record once it finds the browser on `port`.
  VerifiedApplication verified(const fs::path& profile, std::uint16_t port) {
    VerifiedApplication record{entry(profile), "", std::nullopt, false};
    EXPECT_TRUE(test_support::eventually(
        [&] {
          test_support::run(io_, applications::verify_installation(record));
          return record.process && record.process->port == port;
        },
        30s))
        << record.reason;
    return record;
  }

  // One command on the browser-level endpoint of the browser on `port`.
  Value browser_command(std::uint16_t port, std::string method, Value params) {
    auto body = [&]() -> boost::asio::awaitable<common::Result<Value>> {
      auto version = co_await devtools::read_version(port);
      if (!version.ok()) co_return std::move(version).error();
      auto session = co_await cdp::connect(version->web_socket_debugger_url, cdp::EndpointKind::browser, test_support::browser_limits());
      if (!session.ok()) co_return std::move(session).error();
      auto result = co_await cdp::command(*session, std::move(method), std::move(params));
      co_await cdp::close(std::move(*session));
      co_return result;
    };
    auto result = test_support::run(io_, body(), 30s);
    EXPECT_TRUE(result.ok()) << result.error().chain();
    return result.ok() ? *result : Value();
  }

  applications::WindowMapping mapping(const VerifiedApplication& record) {
    auto mapped = test_support::run(io_, applications::map_pages_once(record, false), 30s);
    return mapped.ok() ? *mapped : applications::WindowMapping{};
  }

  fs::path dir_ = fs::temp_directory_path() / ("orvella-headed-" + common::random::hex(8));
  std::optional<std::string> session_bus_;
  platform::QuerySettings saved_;
  boost::asio::io_context io_;
};

std::string shell(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The X window whose title contains `name`, once the window manager shows it.
std::string window_named(const std::string& name) {
  std::string id;
  const std::string search = "xdotool search --name '" + name + "' 2>/dev/null";
  test_support::eventually([&] { return !(id = shell(search)).empty(); }, 20s);
  return id.substr(0, id.find('\n'));
}

std::string page_url(const std::string& title) { return "data:text/html,<title>" + title + "</title>" + title; }

std::vector<std::string> ids(const std::vector<applications::TabEntry>& tabs) {
  std::vector<std::string> out;
  for (const auto& t : tabs) out.push_back(t.id);
  return out;
}

// The ids of `wanted` in the order the target list has them.
std::vector<std::string> in_list_order(const std::vector<std::string>& listed, const std::vector<std::string>& wanted) {
  std::vector<std::string> out;
  for (const auto& id : listed)
    if (std::find(wanted.begin(), wanted.end(), id) != wanted.end()) out.push_back(id);
  return out;
}

// The raw /proc/<pid>/cmdline of `pid`: one element when its title was rewritten.
bool one_element_title(pid_t pid) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "cmdline", std::ios::binary);
  const std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return raw.find(" --") != std::string::npos &&
         raw.find_first_not_of('\0', raw.find('\0')) == std::string::npos;
}

// With a session bus, as on a desktop, the browser process itself rewrites
// its title; so do its helpers, with or without one.
TEST_F(Headed, TheHelperReadsTheBrowserAndItsRewrittenHelperTitles) {
  if (!session_bus_) ORVELLA_SKIP_UNLESS_REQUIRED("no session bus");
  const fs::path profile = dir_ / "profile with spaces";
  const std::uint16_t port = test_support::free_loopback_port();
  auto browser = start(profile, port, "about:blank", {}, true);
  const auto record = verified(profile, port);
  EXPECT_TRUE(one_element_title(browser.pid())) << "the browser kept its argv: this case no longer shows the title";
  ASSERT_TRUE(record.process);
  EXPECT_EQ(record.process->pid, static_cast<std::uint32_t>(browser.pid()));
  EXPECT_EQ(record.process->executable, test_support::kChromium);

  const platform_query::ProcTree proc;
  const auto argv = proc.command_line(browser.pid());
  EXPECT_EQ(platform_query::profile_directory(argv), profile.string()) << "a value with spaces stays whole";
  EXPECT_EQ(platform_query::port_switch(argv, "--remote-debugging-port="), port);
  EXPECT_FALSE(platform_query::is_child_process(argv));

  // Its helpers (the zygotes first) rewrite their titles into one element
  // soon after they start. Read back, each is a helper with its profile
  // switch whole.
  std::size_t helpers = 0, rewritten = 0;
  EXPECT_TRUE(test_support::eventually(
      [&] {
        helpers = rewritten = 0;
        for (pid_t pid : proc.pids()) {
          const auto stat = proc.stat(pid);
          if (!stat || stat->ppid != browser.pid() || proc.executable(pid) != test_support::kChromium) continue;
          if (!one_element_title(pid)) continue;  // not (yet) a rewritten title
          ++helpers;
          const auto split = proc.command_line(pid);
          if (split.size() > 1 && platform_query::is_child_process(split) &&
              platform_query::profile_directory(split) == profile.string())
            ++rewritten;
        }
        return helpers > 0 && rewritten == helpers;
      },
      20s))
      << rewritten << " of " << helpers << " rewritten helper titles read back";
}

TEST_F(Headed, ShownPagesFollowTabsWindowsAndMinimising) {
  const fs::path profile = dir_ / "profile";
  const std::uint16_t port = test_support::free_loopback_port();
  auto browser = start(profile, port, page_url("orvella-a"));
  const auto record = verified(profile, port);
  ASSERT_TRUE(record.process);

  applications::WindowMapping seen;
  ASSERT_TRUE(test_support::eventually([&] { return (seen = mapping(record)).tabs.size() == 1; }, 30s));
  const std::string a = seen.tabs[0].id;
  EXPECT_EQ(seen.tabs[0].process, *record.process);

  // A second tab in the same window is the front one: only it is shown.
  auto created = browser_command(port, "Target.createTarget", Value{{"url", page_url("orvella-b")}});
  const std::string b = created.value("targetId", "");
  ASSERT_FALSE(b.empty());
  EXPECT_TRUE(test_support::eventually(
      [&] { return ids((seen = mapping(record)).tabs) == std::vector<std::string>{b}; }, 20s))
      << testing::PrintToString(ids(seen.tabs));
  EXPECT_EQ(in_list_order(seen.target_ids, {a, b}).size(), 2u) << "the hidden tab is still listed";

  // A second window: one tab per window, in list order.
  created = browser_command(port, "Target.createTarget", Value{{"url", page_url("orvella-c")}, {"newWindow", true}});
  const std::string c = created.value("targetId", "");
  ASSERT_FALSE(c.empty());
  EXPECT_TRUE(test_support::eventually(
      [&] {
        seen = mapping(record);
        return ids(seen.tabs) == in_list_order(seen.target_ids, {b, c}) && seen.tabs.size() == 2;
      },
      20s))
      << testing::PrintToString(ids(seen.tabs));

  // Minimised by the window manager, its page is dropped; restored, it is back.
  const std::string window = window_named("orvella-c");
  ASSERT_FALSE(window.empty());
  shell("xdotool windowminimize " + window);
  EXPECT_TRUE(test_support::eventually(
      [&] { return ids((seen = mapping(record)).tabs) == std::vector<std::string>{b}; }, 20s))
      << testing::PrintToString(ids(seen.tabs));
  shell("xdotool windowactivate " + window);
  EXPECT_TRUE(test_support::eventually([&] { return (seen = mapping(record)).tabs.size() == 2; }, 20s))
      << testing::PrintToString(ids(seen.tabs));
}

TEST_F(Headed, TheWaitingLoopWaitsForTheListenerAndStopsAtTheExit) {
  const fs::path profile = dir_ / "profile";
  const std::uint16_t port = test_support::free_loopback_port();
  // Held before it can listen: the loop starts while nothing is on the port.
  std::optional<common::process::Child> browser = start(profile, port, page_url("orvella-a"));
  const pid_t pid = browser->pid();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const platform_query::ProcTree proc;
  ASSERT_EQ(proc.executable(pid), test_support::kChromium);
  VerifiedApplication record{entry(profile), "", std::nullopt, true};
  record.process = platform::Process{static_cast<std::uint32_t>(pid), test_support::kChromium,
                                     proc.started(pid).value_or(""), port, std::nullopt};
  applications::MappingSettings fast;
  fast.list_limit = 500ms;
  {
    const auto starting = record;  // outlives the loop, which reads it
    auto waiting = applications::map_targets_to_windows(starting, 100ms, fast);
    auto task = common::async::spawn(io_.get_executor(), std::move(waiting));
    io_.run_for(1s);
    io_.restart();
    EXPECT_FALSE(task.is_finished()) << "the same process, not listening yet: the loop waits";
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    auto found = test_support::run(io_, task.join(), 60s);
    ASSERT_TRUE(found.ok()) << found.error().chain();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].process, *record.process);
  }

  // Its only window minimised, no page shows and the loop keeps waiting; the
  // browser killed meanwhile ends it.
  const std::string window = window_named("orvella-a");
  ASSERT_FALSE(window.empty());
  shell("xdotool windowminimize " + window);
  ASSERT_TRUE(test_support::eventually(
      [&] {
        auto mapped = test_support::run(io_, applications::map_pages_once(record, true), 30s);
        return mapped.ok() && mapped->tabs.empty();
      },
      20s));
  const auto running = record;
  auto waiting = applications::map_targets_to_windows(running, 100ms, fast);
  auto task = common::async::spawn(io_.get_executor(), std::move(waiting));
  io_.run_for(500ms);
  io_.restart();
  EXPECT_FALSE(task.is_finished());
  browser.reset();
  auto gone = test_support::run(io_, task.join(), 60s);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "应用已退出，请重新打开。");
}

// The captured application and the capture's own browser, both Chromium with
// profiles of their own: the observer reports both, with the popup's opener.
TEST_F(Headed, TheObserverListsTheControlledBrowsersPopupWithItsOpener) {
  const fs::path profile = dir_ / "application";
  const std::uint16_t port = test_support::free_loopback_port();
  // Side by side: a window wholly covered by another counts as hidden.
  auto application = start(profile, port, "about:blank", {"--window-position=0,0", "--window-size=600,500"});
  const auto record = verified(profile, port);
  ASSERT_TRUE(record.process);

  browser::Settings settings;
  settings.extra_arguments = test_support::chromium_flags(false);
  settings.extra_arguments.push_back("--window-position=640,0");
  settings.extra_arguments.push_back("--window-size=600,500");
  // Two pages to open, from the scripted peer as a web server.
  const nlohmann::json html = {{"Content-Type", "text/html"}};
  test_support::DevToolsPeer web(nlohmann::json{{"http",
                                                 {{"/a", {{"headers", html}, {"body", "<title>a</title>a"}}},
                                                  {"/b", {{"headers", html}, {"body", "<title>b</title>b"}}}}}});
  const std::string site = "http://127.0.0.1:" + std::to_string(web.port());
  browser::ControlledBrowser controlled(dir_ / "capture", std::move(settings));
  auto a = test_support::run(io_, browser::handle_operation(site + "/a", controlled), 90s);
  ASSERT_TRUE(a.ok()) << a.error().chain();
  ASSERT_TRUE(controlled.identity && controlled.application);
  const auto& own = controlled.application->entry;
  EXPECT_EQ(own.pinned_executable, test_support::kChromium);
  ASSERT_TRUE(own.isolated_profile);
  EXPECT_EQ(platform_query::profile_directory(platform_query::ProcTree().command_line(controlled.identity->pid)),
            *own.isolated_profile);

  // Tab A opens B.
  auto open = [&]() -> boost::asio::awaitable<common::Result<Value>> {
    auto page = co_await cdp::connect_page(a->address, test_support::browser_limits());
    if (!page.ok()) co_return std::move(page).error();
    std::string method = "Runtime.evaluate";
    Value params = {{"expression", "window.open('" + site + "/b'), 1"}, {"userGesture", true}};
    auto result = co_await cdp::command(*page, std::move(method), std::move(params));
    co_await cdp::close(std::move(*page));
    co_return result;
  };
  auto opened = test_support::run(io_, open(), 30s);
  ASSERT_TRUE(opened.ok()) << opened.error().chain();

  window_observer::Settings observing;
  observing.pause = 200ms;
  auto observer = window_observer::spawn(io_.get_executor(), observing);
  observer.publisher.send(window_observer::CaptureState{
      record.entry, 3, window_observer::BrowserIdentity{own, *controlled.identity}});
  std::optional<window_observer::ObserverUpdate> update;
  ASSERT_TRUE(test_support::eventually(
      io_,
      [&] {
        while (auto u = observer.updates.try_recv()) update = std::move(*u);
        return update && update->browser && !update->browser->openers.empty() && update->browser->tabs.size() >= 2;
      },
      60s));
  EXPECT_EQ(update->generation, 3u);
  ASSERT_TRUE(update->application);
  ASSERT_EQ(update->application->tabs.size(), 1u);
  EXPECT_EQ(update->application->tabs[0].process, *record.process);

  const auto& part = *update->browser;
  ASSERT_EQ(part.openers.size(), 1u);
  const auto& [b, opener] = *part.openers.begin();
  EXPECT_EQ(opener, a->id);
  EXPECT_NE(b, a->id);
  EXPECT_EQ(in_list_order(part.target_ids, {a->id, b}).size(), 2u);
  EXPECT_EQ(in_list_order(ids(part.tabs), {a->id, b}).size(), 2u);
  for (const auto& tab : part.tabs) EXPECT_EQ(tab.process, *controlled.identity);
}

}  // namespace
}  // namespace bridge
