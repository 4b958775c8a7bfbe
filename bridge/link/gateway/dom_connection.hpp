// The DOM connection task of one accepted dom-offer: answer the viewer's offer, reply with the
// answer and the offered candidates, run the control loop on ov-control-v1 (hello/ready, ping and
// pong, viewer input into a session of its own, the session's output to the viewer), then close
// the peer, stop the session and report the end.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "bridge/link/gateway/bookkeeping.hpp"
#include "bridge/link/gateway/session_interfaces.hpp"
#include "bridge/workspace/connection/peer.hpp"

namespace bridge::gateway {

inline constexpr std::string_view kDomFailed = "DOM 连接未能建立，请重试。";

// Every wait of a DOM connection; the defaults are the product's values.
struct DomLimits {
  std::chrono::milliseconds gathering{8000};
  std::chrono::milliseconds tick{10000};
  std::chrono::milliseconds silence{30000};
  std::chrono::milliseconds output{10000};
  std::chrono::milliseconds close{5000};
  connection::SendLimits send;
  connection::AcceptSettings accept;
};

class DomConnectionServer : public DomServer {
public:
  explicit DomConnectionServer(std::shared_ptr<session::SessionStarter> starter, DomLimits limits = {})
      : starter_(std::move(starter)), limits_(std::move(limits)) {}
  awaitable<void> serve_dom_connection(DomOfferTask task) override;

private:
  std::shared_ptr<session::SessionStarter> starter_;
  DomLimits limits_;
};

// The loop's state, owned by the DOM connection task.
struct ControlState {
  connection::PeerLink& link;
  DomOfferTask& task;
  std::unique_ptr<session::SessionHandle> session;
};

awaitable<common::Result<void>> run_control_channel(ControlState& state, session::SessionStarter& starter,
                                                    const DomLimits& limits);

}  // namespace bridge::gateway
