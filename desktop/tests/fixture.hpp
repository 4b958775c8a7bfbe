// The desktop's core with a recording shell, a launch-at-login facility in
// memory and a scripted agent, driven on one io_context.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bridge/link/agent/run.hpp"
#include "bridge/link/gateway/connection.hpp"
#include "common/async/select.hpp"
#include "common/async/timer.hpp"
#include "common/core/random.hpp"
#include "desktop/runtime/desktop.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/run.hpp"

namespace desktop_test {

namespace asio = boost::asio;
namespace async = common::async;
using bridge::agent::BridgeStatus;
using bridge::agent::ServiceState;
using common::json::Uuid;
using desktop::runtime::AgentStart;
using desktop::runtime::Desktop;

class RecordingShell : public desktop::Shell {
public:
  std::atomic<int> shown{0}, hidden{0};
  std::vector<int> exits;
  std::vector<std::string> opened;
  bool visible = false, on_top = true, window = true, open_fails = false;
  void show_panel() override {
    ++shown;
    visible = true;
  }
  void hide_panel() override {
    ++hidden;
    visible = false;
  }
  std::optional<bool> panel_visible() override { return window ? std::optional(visible) : std::nullopt; }
  std::optional<bool> panel_always_on_top() override { return window ? std::optional(on_top) : std::nullopt; }
  void request_exit(int code) override { exits.push_back(code); }
  common::Result<void> open_uri(const std::string& uri) override {
    opened.push_back(uri);
    if (open_fails) return common::fail("no handler");
    return common::ok();
  }
};

class MemoryLaunchAtLogin : public desktop::LaunchAtLogin {
public:
  bool enabled = false, change_fails = false, read_fails = false;
  common::Result<void> enable() override {
    if (change_fails) return common::fail("read-only");
    enabled = true;
    return common::ok();
  }
  common::Result<void> disable() override {
    if (change_fails) return common::fail("read-only");
    enabled = false;
    return common::ok();
  }
  common::Result<bool> is_enabled() override {
    if (read_fails) return common::fail("unreadable");
    return enabled;
  }
};

// What the scripted agent does and what it saw.
struct AgentScript {
  bool hang = false;  // never looks at its stop signal
  bool paired = false;
  std::optional<Uuid> connection;
  bool give_up = false;  // writes "stopped" and ends at once
  bool serve_commands = true;
  int started = 0, ended = 0;
  std::vector<std::filesystem::path> data_dirs;
};

inline desktop::runtime::AgentLauncher scripted(std::shared_ptr<AgentScript> script) {
  return [script](AgentStart s) -> asio::awaitable<void> {
    ++script->started;
    script->data_dirs.push_back(s.data_dir);
    // The status changes are the agent's and its connection's own.
    if (script->give_up) {
      bridge::agent::set_stopped(s.status);
      ++script->ended;
      co_return;
    }
    bridge::agent::set_pairing(s.status, script->paired, "abcdefghijklmnop", 1);
    s.status.modify([&](BridgeStatus& st) { st.connection_id = script->connection; });
    bridge::gateway::set_online(s.status, script->paired);
    if (script->hang)
      for (;;) co_await async::sleep(std::chrono::hours(1));
    for (;;) {
      auto commands = [&]() -> asio::awaitable<std::optional<desktop::runtime::DisconnectRequest>> {
        if (!script->serve_commands)
          for (;;) co_await async::sleep(std::chrono::hours(1));
        co_return co_await s.commands.recv();
      };
      auto r = co_await async::select(async::Order::biased, s.stop.recv(), commands());
      if (r.index() == 0) break;
      auto& request = std::get<1>(r);
      if (!request) break;
      const bool match = script->connection && *script->connection == request->connection_id;
      if (match) {
        script->connection.reset();
        s.status.modify([](BridgeStatus& st) { st.connection_id.reset(); });
      }
      (void)request->reply.send(match);
    }
    bridge::agent::set_ended(s.status);
    ++script->ended;
  };
}

class DesktopFixture : public ::testing::Test {
protected:
  DesktopFixture()
      : dir_(std::filesystem::temp_directory_path() / ("orvella-desktop-" + common::random::hex(8))),
        data_(dir_ / "data") {
    std::filesystem::create_directories(dir_);
  }
  ~DesktopFixture() override {
    desktop_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  desktop::runtime::LoadInputs inputs(desktop::Options options) {
    desktop::runtime::LoadInputs in;
    in.options = std::move(options);
    in.shell = shell_;
    in.launch_at_login = login_;
    in.launcher = scripted(script_);
    in.executor = io_.get_executor();
    in.config_dir = [d = dir_]() -> common::Result<std::filesystem::path> { return d / "config"; };
    in.console_err = [this](std::string_view t) { console_ += t; };
    in.limits.stop = std::chrono::milliseconds(300);
    in.limits.abort_grace = std::chrono::milliseconds(300);
    in.limits.disconnect = std::chrono::milliseconds(300);
    return in;
  }

  // Loads with --data-dir (and --server when given); fails the test when it fails.
  void load(std::optional<std::string> server = {}) {
    desktop::Options o;
    o.data_dir = data_;
    o.server = std::move(server);
    auto d = Desktop::load(inputs(std::move(o)));
    ASSERT_TRUE(d.ok()) << d.error().chain();
    desktop_ = *d;
  }

  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // The log's lines with every timeMs value replaced by 0.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::string text = read(data_ / "bridge.log");
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto end = text.find('\n', pos);
      std::string line = text.substr(pos, end - pos);
      const auto t = line.find("\"timeMs\":");
      if (t != std::string::npos) {
        auto stop = line.find_first_not_of("0123456789", t + 9);
        line.replace(t + 9, stop - (t + 9), "0");
      }
      lines.push_back(line);
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    return lines;
  }

  BridgeStatus status() { return desktop_->state().status.get(); }

  // Waits until the agent of the last start has written its first status: it
  // then waits for its commands or its stop.
  asio::awaitable<void> agent_ready() {
    EXPECT_TRUE(co_await test_support::co_eventually([&] { return status().service != ServiceState::starting; }))
        << "the agent did not start";
  }
  // Waits, bounded, until `done` holds.
  asio::awaitable<void> until(std::function<bool()> done) {
    EXPECT_TRUE(co_await test_support::co_eventually(std::move(done)));
  }

  std::filesystem::path dir_, data_;
  asio::io_context io_;
  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
  std::shared_ptr<MemoryLaunchAtLogin> login_ = std::make_shared<MemoryLaunchAtLogin>();
  std::shared_ptr<AgentScript> script_ = std::make_shared<AgentScript>();
  std::shared_ptr<Desktop> desktop_;
  std::string console_;
};

}  // namespace desktop_test
