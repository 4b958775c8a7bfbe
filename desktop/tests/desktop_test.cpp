#include "desktop/runtime/desktop.hpp"

#include <gtest/gtest.h>

#include "bridge/link/identity/device.hpp"
#include "desktop/runtime/product.hpp"
#include "desktop/tests/fixture.hpp"

namespace desktop_test {
namespace {

using test_support::run;
namespace texts = desktop::texts;

const std::string kServer = "http://127.0.0.1:9";

class DesktopState : public DesktopFixture {};

TEST_F(DesktopState, LoadsDefaultsWithoutSettingsOrIdentity) {
  load();
  EXPECT_EQ(desktop_->server(), desktop::kDefaultServer);
  EXPECT_FALSE(desktop_->configured());
  EXPECT_EQ(desktop_->settings(), data_ / "desktop-preferences-production.json");
  EXPECT_EQ(desktop_->log(), data_ / "bridge.log");
  EXPECT_EQ(desktop_->state().name, "这台电脑");
  EXPECT_EQ(status().serialize(), R"({"paired":false,"pairing":null,"connectionId":null,"service":"stopped","error":null})");
  EXPECT_EQ(log_lines(), std::vector<std::string>{
                             R"({"event":"application-start","server":"https://orvella.app","timeMs":0,"version":"0.1.10"})"});
  EXPECT_FALSE(std::filesystem::exists(desktop_->settings()));
}

TEST_F(DesktopState, WithoutADataDirTheSettingsLiveInTheConfigFolder) {
  ::setenv("XDG_DATA_HOME", (dir_ / "xdg-data").c_str(), 1);
  auto d = Desktop::load(inputs({}));
  ASSERT_TRUE(d.ok()) << d.error().chain();
  EXPECT_EQ((*d)->settings(), dir_ / "config" / "preferences-production.json");
  EXPECT_EQ((*d)->data_dir(), dir_ / "xdg-data" / "Orvella" / "bridge");
  ::unsetenv("XDG_DATA_HOME");
}

TEST_F(DesktopState, AddressOrderCommandLineThenSettingsThenDefault) {
  write(data_ / "desktop-preferences-production.json", R"({"server":"https://saved.example/"})");
  load();
  EXPECT_EQ(desktop_->server(), "https://saved.example");
  EXPECT_TRUE(desktop_->configured());
  // Load leaves the file as it was, also when the address was normalised.
  EXPECT_EQ(read(desktop_->settings()), R"({"server":"https://saved.example/"})");
  load("https://typed.example");
  EXPECT_EQ(desktop_->server(), "https://typed.example");
  EXPECT_TRUE(desktop_->configured());
}

TEST_F(DesktopState, ARejectedAddressFailsTheLoadWithoutAnyLog) {
  desktop::Options o;
  o.data_dir = data_;
  o.server = "http://example.com";
  auto d = Desktop::load(inputs(o));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "请使用 HTTPS OV 域名；HTTP 仅用于本机联调，不接受账号、路径或查询参数");
  EXPECT_FALSE(std::filesystem::exists(data_ / "bridge.log"));
}

TEST_F(DesktopState, AnUnusableSettingsFileIsKeptAsideAndTheDesktopStartsWithDefaults) {
  const std::string valid = R"({"server":"https://x.example"})";
  struct Row {
    std::string bytes;
    std::string fault_prefix;
  };
  const Row rows[] = {
      {"", "桌面应用设置文件无效："},
      {"{not json", "桌面应用设置文件无效："},
      {valid + std::string(4097 - valid.size(), ' '), "桌面应用设置文件超过大小限制"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes.size());
    std::filesystem::remove_all(data_);
    console_.clear();
    const auto settings = data_ / "desktop-preferences-production.json";
    write(settings, row.bytes);
    load();
    EXPECT_FALSE(desktop_->configured());
    EXPECT_EQ(desktop_->server(), desktop::kDefaultServer);
    EXPECT_FALSE(std::filesystem::exists(settings));
    EXPECT_EQ(read(data_ / "desktop-preferences-production.json.bad"), row.bytes);
    const auto st = status();
    EXPECT_EQ(st.service, ServiceState::stopped);
    ASSERT_TRUE(st.error);
    EXPECT_EQ(st.error->rfind(row.fault_prefix, 0), 0u) << *st.error;
    EXPECT_NE(console_.find(*st.error), std::string::npos);
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], common::json::write(common::json::Value{{"error", *st.error}, {"event", "startup-failed"}, {"timeMs", 0}}));
  }
  // A second bad file does not replace the first one kept aside.
  write(data_ / "desktop-preferences-production.json", "[]");
  load();
  EXPECT_TRUE(std::filesystem::exists(data_ / "desktop-preferences-production.json.1.bad"));
}

TEST_F(DesktopState, ASettingsFileOfExactlyTheLimitLoads) {
  const std::string valid = R"({"server":"https://x.example"})";
  write(data_ / "desktop-preferences-production.json", valid + std::string(4096 - valid.size(), ' '));
  load();
  EXPECT_EQ(desktop_->server(), "https://x.example");
  EXPECT_FALSE(status().error);
}

TEST_F(DesktopState, BaseIdentityNamesTheDeviceAndPicksTheFolders) {
  {
    auto loaded = bridge::identity::load_device_identity(data_, std::string(desktop::kDefaultServer));
    ASSERT_TRUE(loaded.ok());
  }
  load();
  EXPECT_TRUE(desktop_->configured());
  EXPECT_NE(desktop_->state().name, "这台电脑");
  EXPECT_EQ(desktop_->data_dir_for_server(std::string(desktop::kDefaultServer)), data_);
  EXPECT_EQ(desktop_->data_dir_for_server("https://b.example"),
            data_ / "environments" / "35b22c6cbc7988f80d8ed1be0ec1bf8dea41c1b5e35c750530e44f02244751f1");
  // Byte for byte, no normalising of its own.
  EXPECT_NE(desktop_->data_dir_for_server(std::string(desktop::kDefaultServer) + "/"), data_);
  write(data_ / "identity" / "device.json", "{}");
  EXPECT_EQ(desktop_->data_dir_for_server("https://b.example"), data_);
}

TEST_F(DesktopState, StartSavesTheSettingsAndLogsTheStatus) {
  load();
  run(io_, [&]() -> asio::awaitable<void> {
    auto started = co_await desktop_->start(kServer + "/");
    EXPECT_TRUE(started.ok()) << started.error().message();
    co_await agent_ready();
    EXPECT_EQ(read(desktop_->settings()), R"({"server":"http://127.0.0.1:9"})");
    EXPECT_EQ(desktop_->state().server, kServer);
    EXPECT_EQ(status().service, ServiceState::online);
    EXPECT_EQ(script_->started, 1);
    EXPECT_EQ(script_->data_dirs.at(0), data_);

    // A running bridge must be stopped before any start, the same address too.
    auto again = co_await desktop_->start(kServer);
    EXPECT_EQ(again.error().message(), texts::kStopFirst);
    auto bad = co_await desktop_->start("ftp://x");
    EXPECT_EQ(bad.error().message(), "请使用 HTTPS OV 域名；HTTP 仅用于本机联调，不接受账号、路径或查询参数");

    co_await desktop_->stop();
    EXPECT_EQ(script_->ended, 1);
    EXPECT_FALSE(desktop_->state().running);
    co_await desktop_->stop();  // nothing runs: returns at once
  }());
  const auto lines = log_lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1],
            R"({"connectionId":null,"error":null,"event":"bridge-status","paired":false,"server":"http://127.0.0.1:9","service":"starting","timeMs":0})");
  EXPECT_EQ(lines.back(),
            R"({"connectionId":null,"error":null,"event":"bridge-status","paired":false,"server":"http://127.0.0.1:9","service":"stopped","timeMs":0})");
  EXPECT_EQ(read(data_ / "bridge.log").find("abcdefghijklmnop"), std::string::npos);
}

TEST_F(DesktopState, AGivenDataFolderIsReadAgainstTheWorkingFolderOnceAndKeepsItsMode) {
  // "." names the working folder at start-up, wherever the program goes later (the host
  // sidecar runs in a folder below it), and a folder that exists is the user's: the
  // program's folders inside it are private, it itself keeps its mode.
  const auto work = dir_ / "work";
  std::filesystem::create_directories(work);
  std::filesystem::permissions(work, std::filesystem::perms(0755));
  struct Back {
    std::filesystem::path to = std::filesystem::current_path();
    ~Back() { std::filesystem::current_path(to); }
  } back;
  std::filesystem::current_path(work);
  desktop::Options o;
  o.data_dir = ".";
  auto d = Desktop::load(inputs(o));
  ASSERT_TRUE(d.ok()) << d.error().chain();
  desktop_ = *d;
  std::filesystem::current_path(dir_);
  EXPECT_EQ(desktop_->data_dir(), work);
  EXPECT_EQ(desktop_->settings(), work / "desktop-preferences-production.json");
  EXPECT_EQ(desktop_->log(), work / "bridge.log");
  run(io_, [&]() -> asio::awaitable<void> {
    auto started = co_await desktop_->start(kServer);
    EXPECT_TRUE(started.ok()) << started.error().chain();
    co_await agent_ready();
    co_await desktop_->stop();
  }());
  EXPECT_EQ(script_->data_dirs, std::vector<std::filesystem::path>{work});
  EXPECT_EQ(read(work / "desktop-preferences-production.json"), R"({"server":"http://127.0.0.1:9"})");
  const auto mode = [](const std::filesystem::path& p) {
    return static_cast<unsigned>(std::filesystem::symlink_status(p).permissions());
  };
  EXPECT_EQ(mode(work), 0755u);
  EXPECT_EQ(mode(work / "identity"), 0700u);
  EXPECT_EQ(mode(work / "bridge.log"), 0600u);
  EXPECT_NE(read(work / "bridge.log").find(R"("service":"stopped")"), std::string::npos);
}

TEST_F(DesktopState, AGivenUpBridgeIsReplacedByTheNextStart) {
  script_->give_up = true;
  load();
  run(io_, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await desktop_->start(kServer)).ok());
    co_await agent_ready();
    EXPECT_EQ(status().service, ServiceState::stopped);
    EXPECT_TRUE((co_await desktop_->start(kServer)).ok());
    EXPECT_EQ(script_->started, 2);
  }());
}

TEST_F(DesktopState, AStartMeetingAHeldIdentityLockChangesNothing) {
  load();
  auto held = bridge::identity::load_device_identity(data_, kServer);
  ASSERT_TRUE(held.ok());
  run(io_, [&]() -> asio::awaitable<void> {
    auto started = co_await desktop_->start(kServer);
    EXPECT_EQ(started.error().message(), "该目录的 Bridge 已在运行或无法取得独占锁");
    EXPECT_FALSE(std::filesystem::exists(desktop_->settings()));
    EXPECT_FALSE(desktop_->state().running);
    EXPECT_EQ(desktop_->state().server, desktop::kDefaultServer);
  }());
}

TEST_F(DesktopState, AFailedLaunchStartIsLoggedShownAndLeftStopped) {
  load();
  auto held = bridge::identity::load_device_identity(data_, kServer);
  ASSERT_TRUE(held.ok());
  run(io_, desktop_->start_at_launch(kServer));
  EXPECT_EQ(shell_->shown, 1);
  EXPECT_EQ(status().serialize(),
            R"({"paired":false,"pairing":null,"connectionId":null,"service":"stopped","error":"该目录的 Bridge 已在运行或无法取得独占锁"})");
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], R"({"error":"该目录的 Bridge 已在运行或无法取得独占锁","event":"startup-failed","timeMs":0})");
}

TEST_F(DesktopState, AHungAgentIsAbortedAfterTheBoundAndTheLockIsFreeAgain) {
  script_->hang = true;
  load();
  run(io_, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await desktop_->start(kServer)).ok());
    co_await agent_ready();
    const auto asked = std::chrono::steady_clock::now();
    co_await desktop_->stop();
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_FALSE(desktop_->state().running);
    // The aborted agent let go of the identity lock: a new start works.
    script_->hang = false;
    EXPECT_TRUE((co_await desktop_->start(kServer)).ok());
    co_await desktop_->stop();
  }());
}

TEST_F(DesktopState, StopDuringStartStopsTheBridgeThatStartMade) {
  load();
  run(io_, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto start = async::spawn(ex, desktop_->start(kServer));
    auto stop = async::spawn(ex, desktop_->stop());
    auto started = co_await start.join();
    EXPECT_TRUE(started.ok()) << started.error().message();
    (void)co_await stop.join();
    EXPECT_FALSE(desktop_->state().running);
    EXPECT_EQ(script_->started, 1);
    EXPECT_EQ(script_->ended, 1);
  }());
}

TEST_F(DesktopState, ExitHoldsBackUntilTheBridgeStoppedAndRunsOnce) {
  load();
  run(io_, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await desktop_->start(kServer)).ok());
    co_await agent_ready();
    EXPECT_FALSE(desktop_->on_exit_requested());
    EXPECT_FALSE(desktop_->on_exit_requested());  // a second request: no second exit task
    auto refused = co_await desktop_->start(kServer);
    EXPECT_EQ(refused.error().message(), texts::kExiting);
    co_await until([&] { return !shell_->exits.empty(); });
    EXPECT_EQ(shell_->exits, std::vector<int>{0});
    EXPECT_EQ(script_->ended, 1);
    EXPECT_TRUE(desktop_->on_exit_requested());
  }());
  EXPECT_NE(log_lines().back().find(R"("service":"stopped")"), std::string::npos);
}

TEST_F(DesktopState, ExitDuringAStopWaitsForItAndExitsOnce) {
  script_->hang = true;
  load();
  run(io_, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await desktop_->start(kServer)).ok());
    auto ex = co_await asio::this_coro::executor;
    auto stop = async::spawn(ex, desktop_->stop());
    // The stop has taken the bridge out and waits for the hung agent.
    co_await until([&] { return !desktop_->state().running; });
    EXPECT_FALSE(desktop_->on_exit_requested());
    EXPECT_TRUE(shell_->exits.empty());
    (void)co_await stop.join();
    co_await until([&] { return !shell_->exits.empty(); });
    EXPECT_EQ(shell_->exits, std::vector<int>{0});
  }());
}

}  // namespace
}  // namespace desktop_test
