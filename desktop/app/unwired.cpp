#include "desktop/app/unwired.hpp"

#include "bridge/link/gateway/bookkeeping.hpp"
#include "common/async/notify.hpp"

namespace desktop::app {

namespace {

namespace session = bridge::session;
namespace gateway = bridge::gateway;

class Session : public session::SessionHandle {
public:
  bool push(common::json::Value) override { return false; }
  session::awaitable<std::optional<session::Outbound>> next_output() override {
    auto ended = ended_;
    co_await ended.notified();
    ended.notify_one();
    co_return std::nullopt;
  }
  session::awaitable<void> shutdown() override {
    ended_.notify_one();
    co_return;
  }

private:
  common::async::Notify ended_;
};

class Starter : public session::SessionStarter {
public:
  std::unique_ptr<session::SessionHandle> spawn_session(const session::Catalog&, const std::filesystem::path&,
                                                        const std::string&) override {
    return std::make_unique<Session>();
  }
};

class DomServer : public gateway::DomServer {
public:
  gateway::awaitable<void> serve_dom_connection(gateway::DomOfferTask task) override {
    co_await gateway::reply(task.outbound, task.request_id, gateway::Reply::error("此电脑暂不支持网页流"));
    (void)task.closed.send(true);
  }
};

}  // namespace

std::shared_ptr<session::SessionStarter> unwired_sessions() { return std::make_shared<Starter>(); }
std::shared_ptr<gateway::DomServer> unwired_dom_server() { return std::make_shared<DomServer>(); }

}  // namespace desktop::app
