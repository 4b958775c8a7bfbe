// What the device-command connection, its dispatch and the DOM connection tasks
// share: the requests that wait for a later answer, the DOM connections that are
// up, the bridge-wide session they feed, and the one way answers are queued.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "bridge/applications/records.hpp"
#include "bridge/gateway/records.hpp"
#include "common/async/channel.hpp"
#include "common/async/oneshot.hpp"
#include "common/async/task.hpp"
#include "common/core/error.hpp"

namespace session {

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

}  // namespace session

namespace gateway {

using common::async::awaitable;
using Clock = std::chrono::steady_clock;
using Outbox = common::async::BoundedSender<common::json::Value>;

// Every wait of the device-command link; the defaults are the product's values.
struct Limits {
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds write{5000};
  std::chrono::milliseconds ping{10000};
  std::chrono::milliseconds silence{60000};
  std::chrono::milliseconds pending{135000};
  std::chrono::milliseconds dom_close{30000};
  std::chrono::milliseconds reply{5000};
  std::chrono::milliseconds drain{30000};
};

inline constexpr std::size_t kOutboxCapacity = 64;

// A request whose answer is assembled from later session outputs.
struct PendingReply {
  std::vector<common::json::Value> messages;
  Clock::time_point since;
  Uuid request_id;
  static PendingReply create(const Uuid& request_id) { return PendingReply{{}, Clock::now(), request_id}; }
};

// The gateway's handle on one DOM connection task.
struct DomLink {
  std::optional<common::async::OneshotSender<std::monostate>> close;
  std::optional<common::async::OneshotReceiver<bool>> closed;
};

// A set of tasks that each end with their stream id: joinable one by one as
// they end, abortable as a whole. Dropping the set aborts what still runs.
class TaskSet {
public:
  explicit TaskSet(boost::asio::any_io_executor ex);
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&&) noexcept = default;
  ~TaskSet();

  void spawn(awaitable<Uuid> body);
  bool empty() const noexcept { return tasks_.empty(); }
  std::size_t size() const noexcept { return tasks_.size(); }
  // The next task to end (the set must not be empty): its stream id, or the
  // failure of a task that threw or was aborted.
  awaitable<common::Result<Uuid>> join_next();
  // Asks every task to stop; join them afterwards.
  void abort_all() const;

private:
  using Done = std::pair<std::uint64_t, common::Result<Uuid>>;
  boost::asio::any_io_executor ex_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::shared_ptr<common::async::JoinHandle<Uuid>>> tasks_;
  std::optional<common::async::UnboundedSender<Done>> done_tx_;
  std::optional<common::async::Receiver<Done>> done_rx_;
};

// What a DOM connection task is handed when an offer is accepted.
struct DomOfferTask {
  Uuid stream_id;
  Uuid request_id;
  std::string application_id;
  std::string offer;
  records::Secret key;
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

// Queues {"requestId","result"}; dropped when the queue is closed or still full
// after `limit`.
awaitable<void> reply(Outbox outbound, Uuid request_id, common::json::Value result,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// {"messages": []}
common::json::Value empty_result();

// Waits until every task of the set has ended.
awaitable<void> drain_dom_tasks(TaskSet& tasks);

}  // namespace gateway

namespace session {

// The bridge-wide session with the gateway's bookkeeping: owned by the agent
// for its whole run and lent to one device-command connection at a time.
struct Sessions {
  boost::asio::any_io_executor executor;
  std::shared_ptr<SessionStarter> starter;
  std::shared_ptr<gateway::DomServer> dom_server;
  Catalog catalog;
  std::filesystem::path data_dir;
  std::string stun_url;
  gateway::Limits limits;
  std::unique_ptr<SessionHandle> session;

  std::optional<gateway::PendingReply> pending_discovery;
  std::map<gateway::Uuid, gateway::PendingReply> pending_replies;
  std::map<gateway::Uuid, std::string> stream_owners;
  std::map<gateway::Uuid, gateway::DomLink> dom_connections;
  gateway::TaskSet dom_tasks;

  // Starts the bridge-wide session from copies of the three values.
  static Sessions create(boost::asio::any_io_executor executor, std::shared_ptr<SessionStarter> starter,
                         std::shared_ptr<gateway::DomServer> dom_server, Catalog catalog,
                         std::filesystem::path data_dir, std::string stun_url, gateway::Limits limits = {});
};

}  // namespace session
