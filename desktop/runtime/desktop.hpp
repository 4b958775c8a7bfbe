// The desktop's one managed state: its data paths, the service address chosen at
// start, and behind one coroutine lock (`inner`) the current address, the device
// name, the status reader and the running bridge. Starting and stopping the
// bridge, the launch-time start and the exit path live here.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "bridge/link/control/control.hpp"
#include "bridge/link/identity/device.hpp"
#include "common/async/channel.hpp"
#include "common/async/mutex.hpp"
#include "common/async/oneshot.hpp"
#include "common/async/task.hpp"
#include "common/async/task_set.hpp"
#include "common/async/watch.hpp"
#include "desktop/runtime/options.hpp"
#include "desktop/runtime/shell.hpp"

namespace desktop::runtime {

using bridge::agent::BridgeStatus;
using bridge::agent::DisconnectRequest;
using common::async::awaitable;

inline constexpr std::size_t kSettingsLimit = 4096;
inline constexpr const char* kSettingsInDataDir = "desktop-preferences-production.json";
inline constexpr const char* kSettingsInConfigDir = "preferences-production.json";

// What a started bridge's agent is given, by move.
struct AgentStart {
  std::shared_ptr<Shell> shell;
  bridge::identity::LoadedIdentity identity;
  std::filesystem::path data_dir;
  common::async::WatchSender<BridgeStatus> status;
  common::async::Receiver<DisconnectRequest> commands;
  // Fires (or is dropped) when the bridge is to stop.
  common::async::OneshotReceiver<std::monostate> stop;
};
using AgentLauncher = std::function<awaitable<void>(AgentStart)>;

struct Limits {
  // How long a stop waits for the agent (and then the logger) before aborting it.
  std::chrono::milliseconds stop{15000};
  // How long an aborted task is given to end; then it is left to the exit.
  std::chrono::milliseconds abort_grace{2000};
  // How long a disconnect waits for the agent's answer.
  std::chrono::milliseconds disconnect{45000};
};

struct RunningBridge {
  common::async::BoundedSender<DisconnectRequest> commands;
  common::async::JoinHandle<void> agent;
  common::async::JoinHandle<void> logger;
  common::async::OneshotSender<std::monostate> stop;
};

struct DesktopState {
  std::string server;
  std::string name;
  common::async::WatchReceiver<BridgeStatus> status = common::async::watch(BridgeStatus{}).receiver;
  std::optional<RunningBridge> running;
};

// A status reader whose writer is already gone.
common::async::WatchReceiver<BridgeStatus> closed_status(BridgeStatus value);

struct LoadInputs {
  Options options;
  std::shared_ptr<Shell> shell;
  std::shared_ptr<LaunchAtLogin> launch_at_login;
  AgentLauncher launcher;
  boost::asio::any_io_executor executor;
  // The shell's per-application configuration folder (used without --data-dir).
  std::function<common::Result<std::filesystem::path>()> config_dir;
  // Where the settings fault is reported for the user at a console.
  std::function<void(std::string_view)> console_err;
  Limits limits;
};

class Desktop : public std::enable_shared_from_this<Desktop> {
public:
  // Reads the settings and the base identity and chooses the address. A given
  // data folder is read against the working folder here, once. A settings
  // file that cannot be used (empty, corrupt, over 4096 bytes) is kept aside as
  // "<name>.bad" and the desktop starts with defaults; the fault is written to the
  // console, the event log and the status the panel shows.
  static common::Result<std::shared_ptr<Desktop>> load(LoadInputs in);

  const std::filesystem::path& data_dir() const noexcept { return data_dir_; }
  const std::filesystem::path& log() const noexcept { return log_; }
  const std::filesystem::path& settings() const noexcept { return settings_; }
  const std::string& server() const noexcept { return server_; }
  bool configured() const noexcept { return configured_; }
  const std::shared_ptr<Shell>& shell() const noexcept { return shell_; }
  const std::shared_ptr<LaunchAtLogin>& launch_at_login() const noexcept { return launch_at_login_; }
  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }
  const Limits& limits() const noexcept { return limits_; }

  std::atomic<bool> exiting{false};
  std::atomic<bool> exited{false};

  // `inner`: hold the guard while touching state().
  awaitable<common::async::Mutex::Guard> lock() { return inner_.lock(); }
  DesktopState& state() noexcept { return state_; }

  // The data folder for one service address (compared byte for byte with the
  // base identity's).
  std::filesystem::path data_dir_for_server(const std::string& server) const;

  // Creates `dir`, the data folder or one inside it, owner-only when missing,
  // with every folder of the program's above it (the product's folder under the
  // XDG data folder by default), and restricts those that exist; the folder they
  // lie in (the XDG data folder, or a given data folder itself) is left as it is
  // when it exists and made owner-only when the program creates it.
  common::Result<void> create_data_folder(const std::filesystem::path& dir) const;

  // Starts the bridge for `server`; the error's message is the sentence to show.
  awaitable<common::Result<void>> start(std::string server);
  // Stops the bridge (nothing when none runs).
  awaitable<void> stop();
  // With `inner` held: takes the running bridge out, fires its stop signal and
  // waits for the agent, then the logger (each at most limits().stop, then aborted).
  awaitable<void> stop_running(DesktopState& state);
  // The start the set-up runs once; a failure is logged, shown in the status and
  // brings up the panel.
  awaitable<void> start_at_launch(std::string server);

  // The exit path: called for every exit request on the loop's thread; true lets
  // it through. The first one held back starts the exit task, which stops the
  // bridge, then aborts the tasks below and waits for them (at most
  // limits().abort_grace) before it lets the exit through.
  bool on_exit_requested();

  // Runs `body` as a task of the desktop's own (a panel command): it runs on
  // until it ends or the exit aborts it.
  void spawn_task(awaitable<void> body, std::string name);

private:
  Desktop() = default;
  awaitable<void> exit_after_stop();
  common::Result<void> save_settings(const std::string& server) const;
  awaitable<void> finish(common::async::JoinHandle<void>& task);

  std::filesystem::path data_dir_, log_, settings_;
  // The folders the program's own folders lie in, left as they are when they
  // exist: for the data folder and the log, and for the settings file's folder
  // (a given data folder is both, itself).
  std::filesystem::path data_base_, settings_base_;
  std::string server_;
  bool configured_ = false;
  std::shared_ptr<Shell> shell_;
  std::shared_ptr<LaunchAtLogin> launch_at_login_;
  AgentLauncher launcher_;
  boost::asio::any_io_executor executor_;
  Limits limits_;
  common::async::Mutex inner_;
  DesktopState state_;
  // The panel's command tasks and any agent or logger that did not end when
  // aborted; made with the executor.
  std::optional<common::async::TaskSet<void>> tasks_;
  common::async::ScopedTask<void> exit_;
};

// No value for success; any failure becomes "无法保存桌面应用设置".
std::optional<std::string> settings_save_error(const common::Result<void>& result);

// <data>/environments/<sha256 of the address, 64 lower-case hex digits>
std::string server_hash(const std::string& server);

}  // namespace desktop::runtime
