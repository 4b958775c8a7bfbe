#include "desktop/app/unwired.hpp"

#include "bridge/link/gateway/bookkeeping.hpp"
#include "common/async/notify.hpp"

namespace desktop::app {

namespace {

namespace session = bridge::session;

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

}  // namespace

std::shared_ptr<session::SessionStarter> unwired_sessions() { return std::make_shared<Starter>(); }

}  // namespace desktop::app
