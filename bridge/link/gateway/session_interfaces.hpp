// The layers the gateway drives, as the gateway sees them: the bridge-wide
// session (bridge/workspace/sessions/handle.hpp) and the DOM connections (the
// data-channel layer serves them).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bridge/link/gateway/records.hpp"
#include "bridge/formats/applications.hpp"
#include "bridge/workspace/sessions/handle.hpp"
#include "common/async/channel.hpp"
#include "common/async/oneshot.hpp"

namespace bridge::gateway {

using common::async::awaitable;
using Outbox = common::async::BoundedSender<common::json::Value>;

// What a DOM connection task is handed when an offer is accepted.
struct DomOfferTask {
  Uuid stream_id;
  Uuid request_id;
  std::string application_id;
  std::string offer;
  members::Secret key;
  std::vector<IceServer> ice_servers;
  session::Catalog catalog;
  std::string stun_url;
  std::filesystem::path data_dir;
  common::async::OneshotReceiver<std::monostate> close;
  common::async::OneshotSender<bool> closed;
  Outbox outbound;
};

// Serves DOM connections (the data-channel layer implements it). The task
// answers its own request through `reply` and sends true on `closed` last.
class DomServer {
public:
  virtual ~DomServer() = default;
  virtual awaitable<void> serve_dom_connection(DomOfferTask task) = 0;
};

}  // namespace bridge::gateway
