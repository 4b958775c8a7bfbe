// The layers the gateway drives, as the gateway sees them: the bridge-wide
// session (the session layer implements it) and the DOM connections (the
// data-channel layer serves them).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bridge/link/gateway/records.hpp"
#include "bridge/workspace/applications.hpp"
#include "common/async/channel.hpp"
#include "common/async/oneshot.hpp"

namespace bridge::session {

using common::async::awaitable;

// One binary packet for the viewer.
struct Binary {
  std::string bytes;
};
// One output of a session: a JSON message or a binary packet.
using Outbound = std::variant<common::json::Value, Binary>;

// A running session as its owner holds it. Dropping it stops the session at once.
class SessionHandle {
public:
  virtual ~SessionHandle() = default;
  // Queues one viewer command; false when the session's queue refused it.
  virtual bool push(common::json::Value command) = 0;
  // The next output, or nothing once the session's outputs have ended.
  virtual awaitable<std::optional<Outbound>> next_output() = 0;
  // Stops the session, waiting a bounded time before aborting it.
  virtual awaitable<void> shutdown() = 0;
};

using Catalog = std::vector<applications::CatalogEntry>;

// Starts sessions (the session layer implements it).
class SessionStarter {
public:
  virtual ~SessionStarter() = default;
  virtual std::unique_ptr<SessionHandle> spawn_session(const Catalog& catalog, const std::filesystem::path& data_dir,
                                                       const std::string& stun_url) = 0;
};

}  // namespace bridge::session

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
