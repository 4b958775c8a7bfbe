#include "bridge/link/gateway/bookkeeping.hpp"

#include "common/async/timer.hpp"

namespace bridge::gateway {

namespace {

awaitable<void> watch_task(std::uint64_t key, std::shared_ptr<common::async::JoinHandle<Uuid>> handle,
                           common::async::UnboundedSender<std::pair<std::uint64_t, common::Result<Uuid>>> done) {
  auto result = co_await handle->join();
  (void)done.send({key, std::move(result)});
}

}  // namespace

TaskSet::TaskSet(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {
  auto [tx, rx] = common::async::unbounded_channel<Done>();
  done_tx_.emplace(std::move(tx));
  done_rx_.emplace(std::move(rx));
}

TaskSet::~TaskSet() { abort_all(); }

void TaskSet::spawn(awaitable<Uuid> body) {
  const auto key = next_++;
  auto handle = std::make_shared<common::async::JoinHandle<Uuid>>(
      common::async::spawn(ex_, std::move(body), "dom connection"));
  tasks_.emplace(key, handle);
  common::async::spawn(ex_, watch_task(key, handle, *done_tx_), "dom connection watch").detach();
}

awaitable<common::Result<Uuid>> TaskSet::join_next() {
  for (;;) {
    auto done = co_await done_rx_->recv();
    if (!done) co_return common::fail("task set closed");
    if (tasks_.erase(done->first) == 0) continue;
    co_return std::move(done->second);
  }
}

void TaskSet::abort_all() const {
  for (const auto& [key, handle] : tasks_) handle->abort();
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

namespace bridge::session {

Sessions Sessions::create(boost::asio::any_io_executor executor, std::shared_ptr<SessionStarter> starter,
                          std::shared_ptr<gateway::DomServer> dom_server, Catalog catalog,
                          std::filesystem::path data_dir, std::string stun_url, gateway::Limits limits) {
  auto handle = starter->spawn_session(catalog, data_dir, stun_url);
  gateway::TaskSet tasks(executor);
  return Sessions{std::move(executor), std::move(starter), std::move(dom_server), std::move(catalog),
                  std::move(data_dir), std::move(stun_url), limits, std::move(handle),
                  std::nullopt, {}, {}, {}, std::move(tasks)};
}

}  // namespace bridge::session
