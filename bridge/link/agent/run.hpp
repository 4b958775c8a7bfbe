// The agent: the one long-running task behind a started bridge. It registers the
// device (showing the pairing code while unpaired), obtains gateway credentials,
// runs the device-command connection and reconnects with a growing delay until
// it is stopped.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "bridge/link/control/control.hpp"
#include "bridge/link/gateway/bookkeeping.hpp"
#include "bridge/link/identity/device.hpp"
#include "bridge/link/service_api/address.hpp"

namespace bridge::agent {

using common::async::awaitable;

inline constexpr std::string_view kReconnectingError = "设备指令连接暂时不可用";
inline constexpr std::string_view kStartFailed = "Orvella 启动失败，请检查服务地址和电脑身份。";
inline constexpr std::string_view kReconnectLine = "设备指令连接暂时不可用，正在重连，已有画面不受影响。\n";
inline constexpr std::int64_t kPairingValidMs = 600000;

// The part of the application the agent uses: the panel window "main".
class Shell {
public:
  virtual ~Shell() = default;
  // Shows the panel without focusing it; nothing happens when there is none.
  virtual void show_panel() = 0;
};

struct Settings {
  // The public STUN server handed to sessions.
  std::string stun_url = "stun:stun.cloudflare.com:3478";
  // One step of the reconnect delay (the delays are 1, 2, 4, 8, 16, 30, 30 ... steps).
  std::chrono::milliseconds backoff_step{1000};
  gateway::Limits limits;
  Console console = Console::standard();
};

struct Inputs {
  std::shared_ptr<Shell> app;
  identity::LoadedIdentity identity;
  std::filesystem::path data_dir;
  common::async::WatchSender<BridgeStatus> status;
  common::async::Receiver<DisconnectRequest> commands;
  // Stops the agent when a value arrives or the sender is dropped.
  common::async::OneshotReceiver<std::monostate> stop;
  session::Catalog catalog;
  std::shared_ptr<session::SessionStarter> sessions;
  std::shared_ptr<gateway::DomServer> dom_server;
  Settings settings;
};

// Runs until stopped (or until the device client cannot be built).
awaitable<void> run(Inputs inputs);

// The delay after `delay` steps: min(2 x delay, 30).
constexpr unsigned next_backoff(unsigned delay) { return delay * 2 > 30 ? 30 : delay * 2; }

// "配对码：xxxx-xxxx-xxxx-xxxx（10 分钟有效）" and the workspace hint, or the paired line.
std::string pairing_lines(bool paired, std::string_view code, std::string_view server);

void set_pairing(common::async::WatchSender<BridgeStatus>& status, bool paired, const std::string& code,
                 std::uint64_t expires_at);
void set_reconnecting(common::async::WatchSender<BridgeStatus>& status);
void set_stopped(common::async::WatchSender<BridgeStatus>& status);
// The last word after a requested stop: `paired` and `error` stay as they were.
void set_ended(common::async::WatchSender<BridgeStatus>& status);

}  // namespace bridge::agent
