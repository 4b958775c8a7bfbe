// The window observer's rounds with a counting verification in place of the
// helper's: when rounds start, what restarts them, and how the observer ends.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bridge/sources/query_runner.hpp"
#include "bridge/sources/windows/window_observer.hpp"
#include "common/core/random.hpp"
#include "tests/support/devtools_peer.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/run.hpp"

namespace bridge::window_observer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

applications::formats::CatalogEntry entry(std::string id) {
  return {std::move(id), "App", "app.exe", "", {}, {}, "", std::nullopt, std::nullopt};
}

// Records every verification: which entry, and when. None finds a process.
struct Counting {
  std::vector<std::pair<std::string, Clock::time_point>> calls;
  applications::Verifier verifier() {
    return [this](const applications::formats::CatalogEntry& e) -> boost::asio::awaitable<common::Result<platform::Observation>> {
      calls.emplace_back(e.id, Clock::now());
      platform::Observation none;
      none.reason = "not running";
      co_return none;
    };
  }
};

struct ObserverTest : ::testing::Test {
  boost::asio::io_context io;
  Counting counting;
  Settings settings() {
    Settings s;
    s.pause = 100ms;
    s.verify = counting.verifier();
    return s;
  }
  void run_for(Clock::duration d) { io.run_for(d); io.restart(); }
};

TEST_F(ObserverTest, RoundsStartOnePauseAfterEachNewState) {
  auto observer = spawn(io.get_executor(), settings());
  run_for(500ms);
  EXPECT_TRUE(counting.calls.empty()) << "an empty state is not observed";

  const auto first = Clock::now();
  observer.publisher.send(CaptureState{entry("a"), 1, std::nullopt});
  ASSERT_TRUE(test_support::eventually(io, [&] { return counting.calls.size() >= 2; }));
  EXPECT_GE(counting.calls[0].second - first, 100ms);
  EXPECT_GE(counting.calls[1].second - counting.calls[0].second, 100ms);
  EXPECT_EQ(counting.calls[0].first, "a");

  // A newer state abandons the pause under way and starts over after a full one.
  const std::size_t before = counting.calls.size();
  const auto second = Clock::now();
  observer.publisher.send(CaptureState{entry("b"), 2, std::nullopt});
  ASSERT_TRUE(test_support::eventually(io, [&] { return counting.calls.size() > before; }));
  EXPECT_EQ(counting.calls[before].first, "b");
  EXPECT_GE(counting.calls[before].second - second, 100ms);

  // Without a process and without a browser there is nothing to send.
  EXPECT_FALSE(observer.updates.try_recv());

  // The empty state makes it idle again.
  observer.publisher.send(std::nullopt);
  run_for(50ms);
  const std::size_t idle = counting.calls.size();
  run_for(400ms);
  EXPECT_EQ(counting.calls.size(), idle);
}

TEST_F(ObserverTest, EndsWhenThePublisherOrTheReceiverIsGone) {
  {
    auto watched = common::async::watch<WatchedState>(CaptureState{entry("a"), 1, std::nullopt});
    auto queue = common::async::bounded_channel<ObserverUpdate>(1);
    auto task = common::async::spawn(io.get_executor(), run(std::move(watched.receiver), std::move(queue.sender), settings()));
    run_for(30ms);  // pausing
    { auto gone = std::move(watched.sender); }
    ASSERT_TRUE(test_support::eventually(io, [&] { return task.is_finished(); }));
    EXPECT_TRUE(counting.calls.empty());
    EXPECT_FALSE(queue.receiver.try_recv());
  }
  {
    auto watched = common::async::watch<WatchedState>(CaptureState{entry("a"), 1, std::nullopt});
    auto queue = common::async::bounded_channel<ObserverUpdate>(1);
    auto task = common::async::spawn(io.get_executor(), run(std::move(watched.receiver), std::move(queue.sender), settings()));
    run_for(30ms);
    queue.receiver.close();
    ASSERT_TRUE(test_support::eventually(io, [&] { return task.is_finished(); }));
    EXPECT_TRUE(counting.calls.empty()) << "no round runs for a capture that no longer reads";
  }
}

TEST_F(ObserverTest, DroppingTheHandleEndsARunningVerification) {
  const fs::path dir = fs::temp_directory_path() / ("orvella-observer-" + common::random::hex(8));
  fs::create_directories(dir);
  const auto saved = platform::query_settings();
  const fs::path helper = dir / "helper";
  std::ofstream(helper) << "#!/bin/sh\necho $$ > " << (dir / "pid").string() << "\nexec sleep 600\n";
  fs::permissions(helper, fs::perms::owner_all);
  platform::query_settings().helper = helper;

  Settings s;
  s.pause = 10ms;  // the helper's own verification
  std::optional<WindowObserver> observer = spawn(io.get_executor(), s);
  observer->publisher.send(CaptureState{entry("a"), 1, std::nullopt});
  ASSERT_TRUE(test_support::eventually(io, [&] { return fs::exists(dir / "pid") && fs::file_size(dir / "pid") > 0; }));
  pid_t pid = 0;
  std::ifstream(dir / "pid") >> pid;
  ASSERT_GT(pid, 0);
  observer.reset();
  EXPECT_TRUE(test_support::eventually(io, [&] { return ::kill(pid, 0) != 0; })) << "the helper child is left running";
  platform::query_settings() = saved;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A verification that finds the scripted peer's "process" with one shown page.
TEST_F(ObserverTest, OneUpdateWaitsForTheReaderAndNoStaleGenerationArrives) {
  using Json = nlohmann::json;
  const Json page = {{"id", "A"}, {"type", "page"}, {"title", "t"},
                     {"webSocketDebuggerUrl", "ws://127.0.0.1:$PORT/devtools/page/A"}};
  const Json rule = {{"commands",
                      {{"Browser.getWindowForTarget", Json::array({{{"reply", {{"windowId", 1}}}}})},
                       {"Runtime.evaluate", Json::array({{{"reply", {{"result", {{"type", "boolean"}, {"value", true}}}}}}})}}}};
  test_support::DevToolsPeer peer(
      Json{{"http", {{"/json/list", {{"body", Json::array({page}).dump()}}}}}, {"ws", {{"/devtools/page/A", rule}}}});
  const platform::Process process{static_cast<std::uint32_t>(::getpid()), "/usr/bin/node", "s", peer.port(), std::nullopt};
  std::size_t verified = 0;
  Settings s;
  s.pause = 20ms;
  s.verify = [&](const applications::formats::CatalogEntry&) -> boost::asio::awaitable<common::Result<platform::Observation>> {
    ++verified;
    platform::Observation seen;
    seen.installed = seen.running = true;
    seen.process = process;
    co_return seen;
  };
  auto observer = spawn(io.get_executor(), s);
  observer.publisher.send(CaptureState{entry("a"), 7, std::nullopt});
  // Nobody reads: one update fills the queue, the next waits for room, and no
  // further round (no verification) runs meanwhile.
  ASSERT_TRUE(test_support::eventually(io, [&] { return verified >= 2; }));
  run_for(300ms);
  EXPECT_EQ(verified, 2u);
  auto first = observer.updates.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->generation, 7u);
  ASSERT_TRUE(first->application);
  EXPECT_FALSE(first->browser);
  EXPECT_EQ(first->application->target_ids, std::vector<std::string>{"A"});
  ASSERT_EQ(first->application->tabs.size(), 1u);
  EXPECT_EQ(first->application->tabs[0].process, process);

  // A newer state drops the update still waiting for room: after the queued
  // one, only updates of generation 8 arrive.
  observer.publisher.send(CaptureState{entry("a"), 8, std::nullopt});
  run_for(10ms);
  auto queued = observer.updates.try_recv();
  std::vector<std::uint64_t> generations;
  ASSERT_TRUE(test_support::eventually(io, [&] {
    while (auto u = observer.updates.try_recv()) generations.push_back(u->generation);
    return generations.size() >= 2;
  }));
  for (auto g : generations) EXPECT_EQ(g, 8u);
  if (queued) {
    EXPECT_EQ(queued->generation, 7u) << "made before the newer state";
  }
}

// The controlled browser's part against the scripted peer as the browser: its
// tab list, its browser endpoint and its "Target.getTargets" answer.
TEST(ObserveBrowser, OpenersFromTargetInfos) {
  using Json = nlohmann::json;
  Json tabs = Json::array();
  for (const char* id : {"A", "B", "C"})
    tabs.push_back({{"id", id}, {"type", "page"}, {"title", id}, {"url", "about:blank"},
                    {"webSocketDebuggerUrl", std::string("ws://127.0.0.1:$PORT/devtools/page/") + id}});
  const Json version = {{"Browser", "Chrome/1"}, {"webSocketDebuggerUrl", "ws://127.0.0.1:$PORT/devtools/browser/0b7e3c1a-2f4d-4e5a-9c6b-7d8e9f0a1b2c"}};
  // The openers that matter, then entries without one up to `count`, then B's
  // second opener.
  auto infos = [](std::size_t count) {
    Json out = Json::array({{{"targetId", "B"}, {"openerId", "A"}},
                            {{"targetId", "Z"}, {"openerId", "A"}},  // not a listed tab
                            {{"targetId", "A"}, {"openerId", 5}},    // not a text
                            {{"targetId", 7}, {"openerId", "A"}}});
    while (out.size() + 1 < count) out.push_back({{"targetId", "F" + std::to_string(out.size())}, {"type", "page"}});
    out.push_back({{"targetId", "B"}, {"openerId", "C"}});
    return out;
  };
  struct Case {
    const char* name;
    Json result;
    bool part;
    std::map<std::string, std::string> openers;
  };
  const std::vector<Case> cases = {
      {"512 entries, the last opener wins", {{"targetInfos", infos(512)}}, true, {{"B", "C"}}},
      {"513 entries", {{"targetInfos", infos(513)}}, false, {}},
      {"no targetInfos", Json::object(), true, {}},
      {"targetInfos not an array", {{"targetInfos", {{"targetId", "B"}, {"openerId", "A"}}}}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::DevToolsPeer peer(Json{
        {"http", {{"/json/list", {{"body", tabs.dump()}}}, {"/json/version", {{"body", version.dump()}}}}},
        {"ws", {{"/devtools/browser/0b7e3c1a-2f4d-4e5a-9c6b-7d8e9f0a1b2c", {{"commands", {{"Target.getTargets", Json::array({{{"reply", c.result}}})}}}}}}}});
    BrowserIdentity identity{entry("chromium"),
                             platform::Process{static_cast<std::uint32_t>(::getpid()), "/usr/lib/chromium/chromium", "s",
                                               peer.port(), std::nullopt}};
    identity.entry.pinned_executable = "/usr/lib/chromium/chromium";
    identity.entry.isolated_profile = "/tmp/profile";
    Settings settings;
    settings.browser.verify = [&](const applications::formats::CatalogEntry&) -> boost::asio::awaitable<common::Result<platform::Observation>> {
      platform::Observation seen;
      seen.installed = seen.running = true;
      seen.process = identity.process;
      co_return seen;
    };
    boost::asio::io_context io;
    auto part = test_support::run(io, applications::observe_browser(identity, settings));
    ASSERT_EQ(part.has_value(), c.part);
    EXPECT_TRUE(peer.wait_for("closed")) << "the browser connection is closed";
    if (!part) continue;
    EXPECT_EQ(part->target_ids, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(part->openers, c.openers);
    ASSERT_EQ(part->tabs.size(), 3u);
    EXPECT_EQ(part->tabs[1].address, peer.ws("/devtools/page/B"));
    EXPECT_EQ(part->tabs[1].process, identity.process);
  }
}

TEST(ObserveBrowser, OnlyAPinnedBrowserWithItsOwnProfile) {
  boost::asio::io_context io;
  Settings settings;
  BrowserIdentity identity{entry("chrome"), platform::Process{1, "/usr/lib/chromium/chromium", "s", 1, std::nullopt}};
  identity.entry.pinned_executable = "/usr/lib/chromium/chromium";
  auto part = test_support::run(io, applications::observe_browser(identity, settings));
  EXPECT_FALSE(part) << "no isolated profile";
  identity.entry.pinned_executable.reset();
  identity.entry.isolated_profile = "/tmp/profile";
  part = test_support::run(io, applications::observe_browser(identity, settings));
  EXPECT_FALSE(part) << "no pinned executable";
  EXPECT_EQ(Settings{}.pause, 3s);
  EXPECT_EQ(max_target_infos, 512u);
}

}  // namespace
}  // namespace bridge::window_observer
