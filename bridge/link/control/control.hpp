// What the shell hands the agent and the agent lends each device-command
// connection: the status it writes, the panel's disconnect requests, and where
// its console lines go. Below both the agent and the gateway: the gateway reads
// these and nothing of the agent, and only the agent's run reads the gateway.
#pragma once

#include <functional>
#include <string_view>

#include "bridge/link/control/status.hpp"
#include "common/async/channel.hpp"
#include "common/async/oneshot.hpp"
#include "common/async/watch.hpp"
#include "common/json/uuid.hpp"

namespace bridge::agent {

// The panel asks to end the remote connection `connection_id`; the answer is
// true when that connection was ended.
struct DisconnectRequest {
  common::json::Uuid connection_id;
  common::async::OneshotSender<bool> reply;
};

// The agent command queue of the shell holds at most this many requests.
inline constexpr std::size_t kCommandQueueCapacity = 4;

// Console lines: standard output and standard error unless a test captures them.
struct Console {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  static Console standard();
};

struct Control {
  common::async::WatchSender<BridgeStatus>& status;
  common::async::Receiver<DisconnectRequest>& commands;
  // False once the command queue has ended; its branch then stays out of the waits.
  bool commands_open = true;
  Console console = Console::standard();
};

}  // namespace bridge::agent
