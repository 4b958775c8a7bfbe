// The real agent as the link tests start it behind the service stand-in: the
// device identity for the stand-in's address, short reconnect steps, a silent
// console, no panel; the test keeps the other ends of its status, its
// disconnect queue and its stop signal. And the tests' requests to it over the
// stand-in's device-command connection, with their replies.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "bridge/link/agent/run.hpp"
#include "bridge/link/tests/standin.hpp"
#include "common/async/task.hpp"
#include "common/json/json.hpp"
#include "tests/support/run.hpp"

namespace bridge::link_test {

// The settings the tests start the agent with.
inline agent::Settings quiet_agent_settings() {
  agent::Settings settings;
  settings.backoff_step = std::chrono::milliseconds(20);
  settings.console = {[](std::string_view) {}, [](std::string_view) {}};
  return settings;
}

class AgentRig {
public:
  // Starts the agent on `io` with the device identity kept in `data` for the
  // stand-in's address; fails the test, starting nothing, when it does not load.
  void start(boost::asio::io_context& io, const StandIn& service, const std::filesystem::path& data,
             session::Catalog catalog, std::shared_ptr<session::SessionStarter> sessions,
             std::shared_ptr<gateway::DomServer> dom, agent::Settings settings = quiet_agent_settings()) {
    auto loaded = identity::load_device_identity(data, service.server());
    ASSERT_TRUE(loaded.ok()) << loaded.error().chain();
    auto [status_tx, status_rx] = common::async::watch(agent::BridgeStatus{});
    auto [cmd_tx, cmd_rx] = common::async::bounded_channel<agent::DisconnectRequest>(agent::kCommandQueueCapacity);
    auto [stop_tx, stop_rx] = common::async::oneshot<std::monostate>();
    status.emplace(std::move(status_rx));
    commands.emplace(std::move(cmd_tx));
    stop_signal.emplace(std::move(stop_tx));
    agent::Inputs in{std::make_shared<NoShell>(), std::move(*loaded), data, std::move(status_tx),
                     std::move(cmd_rx), std::move(stop_rx), std::move(catalog), std::move(sessions),
                     std::move(dom), std::move(settings)};
    task = common::async::spawn(io.get_executor(), agent::run(std::move(in)), "agent");
  }

  // Sends the stop signal and waits up to `limit` for the agent's end; true when it ended.
  boost::asio::awaitable<bool> stop(std::chrono::seconds limit = std::chrono::seconds(30)) {
    if (stop_signal) (void)stop_signal->send(std::monostate{});
    auto ended = co_await task.join_for(limit);
    co_return ended.has_value();
  }

  // Aborts a started agent and lets it end where it stands on `io`, rather
  // than leave it suspended in a context that is then destroyed.
  void end(boost::asio::io_context& io) {
    if (!task.valid()) return;
    task.abort();
    test_support::run(io, [this]() -> boost::asio::awaitable<void> { (void)co_await task.join(); },
                      std::chrono::seconds(30));
  }

  std::optional<common::async::WatchReceiver<agent::BridgeStatus>> status;
  std::optional<common::async::BoundedSender<agent::DisconnectRequest>> commands;
  std::optional<common::async::OneshotSender<std::monostate>> stop_signal;
  common::async::JoinHandle<void> task;

private:
  class NoShell : public agent::Shell {
  public:
    void show_panel() override {}
  };
};

// "00000000-0000-4000-8000-<n in 12 digits>": the id of a test's request n.
inline std::string request_id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

// Sends request n with `command` over the newest device-command connection.
inline boost::asio::awaitable<void> send_request(StandIn& service, int n, common::json::Value command) {
  common::json::Value frame = common::json::Value::object();
  frame["requestId"] = request_id(n);
  frame["command"] = std::move(command);
  auto sending = service.send(frame);
  co_await std::move(sending);
}

// The "result" of every reply to request n on the newest connection, once
// there is one; none when `timeout_ms` passes first.
inline boost::asio::awaitable<std::vector<common::json::Value>> replies_to(StandIn& service, int n,
                                                                          int timeout_ms = 20000) {
  using common::json::Value;
  Value conditions = Value::object();
  conditions["requestId"] = request_id(n);
  auto waiting = service.wait(conditions, timeout_ms);
  auto state = co_await std::move(waiting);
  std::vector<Value> results;
  if (!state.is_object() || state.value("timedOut", true)) co_return results;
  for (const auto& r : state["connections"].back()["replies"]) {
    auto v = Value::parse(r["text"].get<std::string>(), nullptr, false);
    if (!v.is_discarded() && v.value("requestId", "") == request_id(n)) results.push_back(v["result"]);
  }
  co_return results;
}

}  // namespace bridge::link_test
