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

#include "bridge/link/gateway/records.hpp"
#include "bridge/link/gateway/session_interfaces.hpp"
#include "common/async/channel.hpp"
#include "common/async/oneshot.hpp"
#include "common/async/task.hpp"
#include "common/async/task_set.hpp"
#include "common/core/error.hpp"

namespace bridge::gateway {

using common::async::awaitable;
using Clock = std::chrono::steady_clock;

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
  explicit TaskSet(boost::asio::any_io_executor ex) : tasks_(std::move(ex), common::async::Ended::joined) {}

  void spawn(awaitable<Uuid> body) { tasks_.spawn(std::move(body), "dom connection"); }
  bool empty() const { return tasks_.empty(); }
  std::size_t size() const { return tasks_.size(); }
  // The next task to end (the set must not be empty): its stream id, or the
  // failure of a task that threw or was aborted.
  awaitable<common::Result<Uuid>> join_next();
  // Asks every task to stop; join them afterwards.
  void abort_all() const { tasks_.abort_all(); }

private:
  common::async::TaskSet<Uuid> tasks_;
};

// Queues {"requestId","result"}; dropped when the queue is closed or still full
// after `limit`.
awaitable<void> reply(Outbox outbound, Uuid request_id, common::json::Value result,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// {"messages": []}
common::json::Value empty_result();

// Waits until every task of the set has ended.
awaitable<void> drain_dom_tasks(TaskSet& tasks);

}  // namespace bridge::gateway

namespace bridge::session::gateway {

// The bridge-wide session with the gateway's bookkeeping: owned by the agent
// for its whole run and lent to one device-command connection at a time.
struct Sessions {
  boost::asio::any_io_executor executor;
  std::shared_ptr<SessionStarter> starter;
  std::shared_ptr<bridge::gateway::DomServer> dom_server;
  Catalog catalog;
  std::filesystem::path data_dir;
  std::string stun_url;
  bridge::gateway::Limits limits;
  std::unique_ptr<SessionHandle> session;

  std::optional<bridge::gateway::PendingReply> pending_discovery;
  std::map<bridge::gateway::Uuid, bridge::gateway::PendingReply> pending_replies;
  std::map<bridge::gateway::Uuid, std::string> stream_owners;
  std::map<bridge::gateway::Uuid, bridge::gateway::DomLink> dom_connections;
  bridge::gateway::TaskSet dom_tasks;

  // Starts the bridge-wide session from copies of the three values.
  static Sessions create(boost::asio::any_io_executor executor, std::shared_ptr<SessionStarter> starter,
                         std::shared_ptr<bridge::gateway::DomServer> dom_server, Catalog catalog,
                         std::filesystem::path data_dir, std::string stun_url, bridge::gateway::Limits limits = {});
};

}  // namespace bridge::session::gateway
