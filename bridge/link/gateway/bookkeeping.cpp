#include "bridge/link/gateway/bookkeeping.hpp"

#include "common/async/timer.hpp"

namespace bridge::gateway {

awaitable<common::Result<Uuid>> TaskSet::join_next() {
  auto next = co_await tasks_.join_next();
  if (!next) co_return common::fail("task set closed");
  co_return std::move(*next);
}

awaitable<void> reply(Outbox outbound, Uuid request_id, common::json::Value result, std::chrono::milliseconds limit) {
  common::json::Value answer = common::json::Value::object();
  answer["requestId"] = request_id.to_string();
  answer["result"] = std::move(result);
  (void)co_await common::async::with_timeout(limit, outbound.send(std::move(answer)));
}

common::json::Value empty_result() {
  common::json::Value v = common::json::Value::object();
  v["messages"] = common::json::Value::array();
  return v;
}

awaitable<void> drain_dom_tasks(TaskSet& tasks) {
  while (!tasks.empty()) (void)co_await tasks.join_next();
}

}  // namespace bridge::gateway

namespace bridge::session::gateway {

Sessions Sessions::create(boost::asio::any_io_executor executor, std::shared_ptr<SessionStarter> starter,
                          std::shared_ptr<bridge::gateway::DomServer> dom_server, Catalog catalog,
                          std::filesystem::path data_dir, std::string stun_url, bridge::gateway::Limits limits) {
  auto handle = starter->spawn_session(catalog, data_dir, stun_url);
  bridge::gateway::TaskSet tasks(executor);
  return Sessions{std::move(executor), std::move(starter), std::move(dom_server), std::move(catalog),
                  std::move(data_dir), std::move(stun_url), limits, std::move(handle),
                  std::nullopt, {}, {}, {}, std::move(tasks)};
}

}  // namespace bridge::session::gateway
