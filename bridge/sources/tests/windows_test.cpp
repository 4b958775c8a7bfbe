// The installation record's refresh against a real Chromium and a helper that
// does not answer, and the mapping of page targets to windows against the
// scripted DevTools peer.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>

#include "bridge/sources/query_runner.hpp"
#include "bridge/sources/verified_application.hpp"
#include "bridge/sources/windows/window_mapping.hpp"
#include "bridge/sources/windows/window_observer.hpp"
#include "common/async/timer.hpp"
#include "common/core/random.hpp"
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
using Json = nlohmann::json;

struct Scratch {
  fs::path dir = fs::temp_directory_path() / ("orvella-windows-" + common::random::hex(8));
  Scratch() { fs::create_directories(dir); }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Restores the query settings a test changed.
struct Queries {
  platform::QuerySettings saved = platform::query_settings();
  Queries() { platform::query_settings().helper = ORVELLA_QUERY_HELPER; }
  ~Queries() { platform::query_settings() = saved; }
  // A helper of the test's own: a shell script.
  void script(const fs::path& file, const std::string& body) {
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(file, fs::perms::owner_all);
    platform::query_settings().helper = file;
  }
};

applications::formats::CatalogEntry chromium_entry(std::optional<std::string> profile) {
  return {"chromium", "Chromium", "Chromium.exe", "", {}, {}, "", std::nullopt, std::move(profile)};
}

TEST(VerifyInstallation, RealChromiumIsVerifiedMappedAndFoundGone) {
  if (!test_support::chromium_installed()) ORVELLA_SKIP_UNLESS_REQUIRED("chromium is not installed");
  Scratch scratch;
  Queries queries;
  boost::asio::io_context io;
  const std::uint16_t port = test_support::free_loopback_port();
  VerifiedApplication record{chromium_entry((scratch.dir / "profile").string()), "", std::nullopt, false};
  std::optional<common::process::Child> browser = test_support::start_chromium(scratch.dir / "profile", port);
  EXPECT_TRUE(test_support::eventually(
      [&] {
        test_support::run(io, applications::verify_installation(record));
        return record.process.has_value();
      },
      20s))
      << record.reason;
  ASSERT_TRUE(record.process);
  EXPECT_EQ(record.process->pid, static_cast<std::uint32_t>(browser->pid()));
  EXPECT_EQ(record.process->port, port);
  EXPECT_EQ(record.process->executable, test_support::kChromium);
  EXPECT_TRUE(record.installed);
  EXPECT_EQ(record.reason, "");

  // Its about:blank page is shown in a window of its own.
  const auto verified = record;
  auto shown = test_support::run(io, applications::map_targets_to_windows(verified, 100ms), 30s);
  ASSERT_TRUE(shown.ok()) << shown.error().chain();
  ASSERT_EQ(shown->size(), 1u);
  EXPECT_EQ((*shown)[0].process, *verified.process);
  EXPECT_TRUE((*shown)[0].address.starts_with("ws://127.0.0.1:" + std::to_string(port) + "/devtools/page/"));

  browser.reset();
  // Gone: the waiting loop finds the endpoint unreachable and the process gone.
  auto gone = test_support::run(io, applications::map_targets_to_windows(verified, 100ms), 30s);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "应用已退出，请重新打开。");
  test_support::run(io, applications::verify_installation(record));
  EXPECT_FALSE(record.process);
  EXPECT_TRUE(record.installed);
  EXPECT_EQ(record.reason, "应用已安装，请先在设备上启动并开启本机 CDP 调试接口。");

  // A helper that never answers, under a short limit.
  queries.script(scratch.dir / "hang", "exec sleep 600");
  platform::query_settings().time_limit = 200ms;
  record.process = platform::Process{1, "x", "y", 2, std::nullopt};
  record.installed = true;
  test_support::run(io, applications::verify_installation(record));
  EXPECT_EQ(record, (VerifiedApplication{record.entry, "无法核验本机应用，请重试。", std::nullopt, false}));
}

// Page targets as the peer lists them.
Json page(const std::string& id, const std::string& title = "t", bool address = true) {
  Json t = {{"id", id}, {"type", "page"}, {"title", title}};
  if (address) t["webSocketDebuggerUrl"] = "ws://127.0.0.1:$PORT/devtools/page/" + id;
  return t;
}

Json reply(Json result) { return Json::array({{{"reply", std::move(result)}}}); }
Json value(Json v) { return reply({{"result", {{"type", v.is_boolean() ? "boolean" : "string"}, {"value", v}}}}); }
Json window(Json id, std::string state = "normal") { return reply({{"windowId", id}, {"bounds", {{"windowState", state}}}}); }
Json no_window(int code) {
  return Json::array({{{"error", {{"code", code}, {"message", code == -32000 ? "Browser window not found"
                                                                           : "'Browser.getWindowForTarget' wasn't found"}}}}});
}

// One page's answers: its window lookup and its probe.
Json page_rule(Json lookup, Json probe) {
  return {{"commands", {{"Browser.getWindowForTarget", std::move(lookup)}, {"Runtime.evaluate", std::move(probe)}}}};
}

VerifiedApplication peer_application(std::uint16_t port) {
  VerifiedApplication a{chromium_entry(std::nullopt), "", std::nullopt, true};
  a.process = platform::Process{static_cast<std::uint32_t>(::getpid()), "/usr/bin/node", "started", port, std::nullopt};
  return a;
}

std::vector<std::string> ids(const std::vector<applications::TabEntry>& tabs) {
  std::vector<std::string> out;
  for (const auto& t : tabs) out.push_back(t.id);
  return out;
}

TEST(MapPagesOnce, ScriptedTargetsTable) {
  const std::string title150 = [] {
    std::string t;
    for (int i = 0; i < 150; ++i) t += "界";
    return t;
  }();
  struct Case {
    std::string label;
    Json list;                         // the targets (a JSON array) or a text body
    Json pages;                        // ws rules by target id
    bool tolerate;
    std::string error;                 // "" when it maps
    std::vector<std::string> tabs;     // taken ids
    std::vector<std::string> targets;  // listed page ids
  };
  std::vector<Case> cases = {
      {"same window: the first visible", Json::array({page("A"), page("B"), page("C")}),
       {{"A", page_rule(window(7), value(false))}, {"B", page_rule(window(7), value(true))},
        {"C", page_rule(window(7), value(true))}},
       false, "", {"B"}, {"A", "B", "C"}},
      {"bad window ids skip their page", Json::array({page("A"), page("B"), page("C"), page("D")}),
       {{"A", page_rule(window(-1), value(true))}, {"B", page_rule(window(2.5), value(true))},
        {"C", page_rule(window("7"), value(true))}, {"D", page_rule(window(9), value(true))}},
       false, "", {"D"}, {"A", "B", "C", "D"}},
      {"minimised with a true probe", Json::array({page("A")}), {{"A", page_rule(window(1, "minimized"), value(true))}},
       false, "", {}, {"A"}},
      {"the string true is not visible", Json::array({page("A")}), {{"A", page_rule(window(1), value("true"))}},
       false, "", {}, {"A"}},
      {"no window, focused: own windows", Json::array({page("A"), page("B")}),
       {{"A", page_rule(no_window(-32000), value(true))}, {"B", page_rule(no_window(-32601), value(true))}},
       false, "", {"A", "B"}, {"A", "B"}},
      {"no window, unfocused, observer", Json::array({page("A")}), {{"A", page_rule(no_window(-32000), value(false))}},
       false, "shown window not tied to a page", {}, {}},
      {"no window, unfocused, waiting loop", Json::array({page("A")}),
       {{"A", page_rule(no_window(-32601), value(false))}}, true, "", {}, {"A"}},
      {"other types and no address", Json::array({page("A", "t", false), {{"id", "W"}, {"type", "worker"}, {"title", ""}},
                                                  {{"id", "U"}, {"type", "browser_ui"}, {"title", ""}}, page("B")}),
       {{"B", page_rule(window(1), value(true))}}, false, "", {"B"}, {"A", "B"}},
      {"a foreign target id", Json::array({{{"id", "A"}, {"type", "page"}, {"title", ""},
                                            {"webSocketDebuggerUrl", "ws://127.0.0.1:$PORT/devtools/page/Z"}}}),
       {}, true, "页面不属于已核验的应用端口。", {}, {}},
      {"a foreign port", Json::array({{{"id", "A"}, {"type", "page"}, {"title", ""},
                                       {"webSocketDebuggerUrl", "ws://127.0.0.1:1/devtools/page/A"}}}),
       {}, true, "页面不属于已核验的应用端口。", {}, {}},
      {"65 targets", [] { Json l = Json::array(); for (int i = 0; i < 65; ++i) l.push_back(page("P" + std::to_string(i), "t", false)); return l; }(),
       {}, true, "too many targets", {}, {}},
      {"64 targets", [] { Json l = Json::array(); for (int i = 0; i < 64; ++i) l.push_back(page("P" + std::to_string(i), "t", false)); return l; }(),
       {}, true, "", {}, [] { std::vector<std::string> v; for (int i = 0; i < 64; ++i) v.push_back("P" + std::to_string(i)); return v; }()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    Json ws = Json::object();
    for (auto& [id, rule] : c.pages.items()) ws["/devtools/page/" + id] = rule;
    test_support::DevToolsPeer peer(Json{{"http", {{"/json/list", {{"body", c.list.dump()}}}}}, {"ws", ws}});
    boost::asio::io_context io;
    auto mapped = test_support::run(io, applications::map_pages_once(peer_application(peer.port()), c.tolerate));
    if (!c.error.empty()) {
      ASSERT_FALSE(mapped.ok());
      EXPECT_EQ(mapped.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(mapped.ok()) << mapped.error().chain();
    EXPECT_EQ(ids(mapped->tabs), c.tabs);
    EXPECT_EQ(mapped->target_ids, c.targets);
    EXPECT_TRUE(mapped->openers.empty());
    // One page connection at a time, each closed before the next opens. The peer logs
    // them a little behind, so the count and the order come from one reading of its
    // log, taken once every connection it logged has closed.
    std::string order;
    EXPECT_TRUE(test_support::eventually([&] {
      order.clear();
      for (const auto& e : peer.log())
        if (e.value("log", "") == "open" || e.value("log", "") == "closed") order += e["log"] == "open" ? 'o' : 'c';
      return std::count(order.begin(), order.end(), 'o') == std::count(order.begin(), order.end(), 'c');
    }));
    std::string alternating;
    for (std::ptrdiff_t i = 0; i < std::count(order.begin(), order.end(), 'o'); ++i) alternating += "oc";
    EXPECT_EQ(order, alternating);
  }

  // A long multi-byte title is cut to 100 characters; the entry carries the process.
  test_support::DevToolsPeer peer(Json{{"http", {{"/json/list", {{"body", Json::array({page("A", title150)}).dump()}}}}},
                                   {"ws", {{"/devtools/page/A", page_rule(window(3), value(true))}}}});
  boost::asio::io_context io;
  const auto app = peer_application(peer.port());
  auto mapped = test_support::run(io, applications::map_pages_once(app, false));
  ASSERT_TRUE(mapped.ok()) << mapped.error().chain();
  ASSERT_EQ(mapped->tabs.size(), 1u);
  EXPECT_EQ(mapped->tabs[0], (applications::TabEntry{"A", std::string(title150.substr(0, 300)),
                                                     peer.ws("/devtools/page/A"), *app.process}));
}

TEST(MapPagesOnce, ListSizeAndRecordFailures) {
  const Json blank = page("A", "", false);
  const std::string exact = [&] {
    std::string body = Json::array({blank}).dump();
    body.insert(1, std::string(0x100000 - body.size(), ' '));
    return body;
  }();
  boost::asio::io_context io;
  for (const auto& [body, error] : std::vector<std::pair<std::string, std::string>>{
           {exact, ""}, {exact + " ", "target list too large"}}) {
    test_support::DevToolsPeer peer(Json{{"http", {{"/json/list", {{"body", body}}}}}});
    auto mapped = test_support::run(io, applications::map_pages_once(peer_application(peer.port()), true));
    EXPECT_EQ(mapped.ok() ? "" : mapped.error().message(), error) << body.size();
  }
  VerifiedApplication none{chromium_entry(std::nullopt), "应用未运行。", std::nullopt, true};
  auto mapped = test_support::run(io, applications::map_pages_once(none, true));
  ASSERT_FALSE(mapped.ok());
  EXPECT_EQ(mapped.error().message(), "应用未运行。");
  EXPECT_EQ(applications::MappingSettings{}.list_limit, 3s);
}

TEST(MapTargetsToWindows, WaitsOnlyForTheVerifiedProcess) {
  Scratch scratch;
  Queries queries;
  boost::asio::io_context io;
  const auto me = static_cast<std::uint32_t>(::getpid());
  // The process-info query's answer, per case.
  auto identity = [&](const std::string& reply) {
    queries.script(scratch.dir / ("info-" + common::random::hex(4)), "cat >/dev/null; printf '%s' '" + reply + "'");
  };
  applications::MappingSettings fast;
  fast.list_limit = 300ms;

  // A silent listener: time-out, then a process that is another one.
  test_support::DevToolsPeer silent(Json{{"http", {{"/json/list", {{"hold", true}}}}}});
  auto app = peer_application(silent.port());
  struct Case {
    std::string label, reply, error;
  } cases[] = {
      {"gone", "null", "应用已退出，请重新打开。"},
      {"the same pid, another start", Json{{"pid", me}, {"started", "other"}, {"executable", "/usr/bin/node"}}.dump(),
       "应用已退出，请重新打开。"},
      {"no start time", Json{{"pid", me}, {"started", ""}, {"executable", "/usr/bin/node"}}.dump(),
       "无法核验进程退出状态。"},
      {"unreadable", "{", "EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& c : cases) {
    identity(c.reply);
    auto tabs = test_support::run(io, applications::map_targets_to_windows(app, 10ms, fast));
    ASSERT_FALSE(tabs.ok()) << c.label;
    EXPECT_EQ(tabs.error().message(), c.error) << c.label;
  }

  // Not listening yet, the same process: the loop waits, and returns once a page shows.
  const std::uint16_t port = test_support::free_loopback_port();
  identity(Json{{"pid", me}, {"started", "started"}, {"executable", "/usr/bin/node"}}.dump());
  test_support::DevToolsPeer late(Json{{"listen", false},
                                   {"http", {{"/json/list", {{"body", Json::array({page("A")}).dump()}}}}},
                                   {"ws", {{"/devtools/page/A", page_rule(window(1), value(true))}}}},
                                  port);
  const auto starting = peer_application(port);  // outlives the loop, which reads it
  auto waiting = applications::map_targets_to_windows(starting, 10ms, fast);
  auto task = common::async::spawn(io.get_executor(), std::move(waiting));
  io.run_for(300ms);
  EXPECT_FALSE(task.is_finished());
  late.listen();
  auto found = test_support::run(io, task.join());
  ASSERT_TRUE(found.ok()) << found.error().chain();
  EXPECT_EQ(ids(*found), std::vector<std::string>{"A"});
}

TEST(MapTargetsToWindows, AbandoningDropsTheConnection) {
  boost::asio::io_context io;
  Json never = {{"commands", {{"Browser.getWindowForTarget", Json::array()}}}};
  test_support::DevToolsPeer peer(Json{{"http", {{"/json/list", {{"body", Json::array({page("A")}).dump()}}}}},
                                   {"ws", {{"/devtools/page/A", never}}}});
  const auto app = peer_application(peer.port());
  auto waiting = applications::map_targets_to_windows(app, 10ms);
  auto task = common::async::spawn(io.get_executor(), std::move(waiting));
  // Abandoned while its window lookup waits for an answer.
  ASSERT_TRUE(test_support::eventually(io, [&] { return !peer.entries("command").empty(); }, 30s));
  task.abort();
  ASSERT_TRUE(test_support::eventually(io, [&] { return task.is_finished(); }));
  EXPECT_TRUE(peer.wait_for("closed"));
}

}  // namespace
}  // namespace bridge
