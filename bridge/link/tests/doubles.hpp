// Stand-ins for the layers the service link drives: the bridge-wide session and
// the DOM connection, recording what reaches them.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "bridge/link/gateway/bookkeeping.hpp"
#include "common/async/timer.hpp"
#include "tests/support/run.hpp"

namespace bridge::link_test {

namespace asio = boost::asio;
using common::json::Value;

using test_support::run;

// What every session made by one starter shares with the test.
struct SessionLog {
  std::vector<session::formats::Command> pushed;       // commands of the current session
  std::vector<Value> unreadable;              // answers of its viewer messages that did not read
  std::size_t capacity = 32;                  // pushes beyond this are refused
  std::size_t spawned = 0;
  std::size_t shut_down = 0;
  std::optional<common::async::BoundedSender<session::Outbound>> outputs;  // of the current session
};

class FakeSession : public session::SessionHandle {
public:
  explicit FakeSession(std::shared_ptr<SessionLog> log) : log_(std::move(log)) {
    auto [tx, rx] = common::async::bounded_channel<session::Outbound>(16);
    log_->outputs.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
    log_->pushed.clear();
    log_->unreadable.clear();
  }
  bool push(session::formats::Command command) override {
    if (log_->pushed.size() >= log_->capacity) return false;
    log_->pushed.push_back(std::move(command));
    return true;
  }
  // An input the gateway read is logged as the command it came as.
  bool push_input(const common::json::Uuid& stream, dom::formats::PageCommand command) override {
    return push(session::formats::ApplicationInput{stream, std::move(command).into_json()});
  }
  bool push_unreadable(session::formats::UnreadableAnswer answer) override {
    log_->unreadable.push_back(std::move(answer.message));
    return true;
  }
  asio::awaitable<std::optional<session::Outbound>> next_output() override { return rx_->recv(); }
  asio::awaitable<void> shutdown() override {
    ++log_->shut_down;
    co_return;
  }

private:
  std::shared_ptr<SessionLog> log_;
  std::optional<common::async::Receiver<session::Outbound>> rx_;
};

class FakeStarter : public session::SessionStarter {
public:
  std::shared_ptr<SessionLog> log = std::make_shared<SessionLog>();
  std::unique_ptr<session::SessionHandle> spawn_session(const session::Catalog&, const std::filesystem::path&,
                                                        const std::string&) override {
    ++log->spawned;
    return std::make_unique<FakeSession>(log);
  }
};

// Answers the offer with a fixed SDP, then waits for its close signal and
// reports its end; with `hang` set it never ends on its own.
class FakeDomServer : public gateway::DomServer {
public:
  bool hang = false;
  std::vector<gateway::Uuid> served;
  asio::awaitable<void> serve_dom_connection(gateway::DomOfferTask task) override {
    served.push_back(task.stream_id);
    std::vector<gateway::Candidate> candidates(1);
    candidates[0].candidate = "candidate:1";
    candidates[0].sdp_m_line_index = 0;
    candidates[0].sdp_mid = std::string("0");
    candidates[0].username_fragment = std::string("u");
    co_await gateway::reply(task.outbound, task.request_id, gateway::Reply::answer("v=0 answer", candidates));
    if (hang) co_await common::async::never();
    (void)co_await task.close.recv();
    (void)task.closed.send(true);
  }
};

}  // namespace bridge::link_test
