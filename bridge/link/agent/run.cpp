#include "bridge/link/agent/run.hpp"

#include <fmt/format.h>

#include "bridge/link/agent/grant.hpp"
#include "bridge/link/gateway/connection.hpp"
#include "bridge/link/service_api/exchange.hpp"
#include "common/async/select.hpp"
#include "common/async/timer.hpp"
#include "common/core/time.hpp"

namespace bridge::agent {

namespace {

namespace async = common::async;
using Status = async::WatchSender<BridgeStatus>;

awaitable<void> wait_for_stop(async::OneshotReceiver<std::monostate>& stop) { (void)co_await stop.recv(); }

struct Attempt {
  bool& registered;
  service_api::ApiClient& client;
  const identity::Identity& identity;
  Control& control;
  session::gateway::Sessions& sessions;
};

awaitable<common::Result<void>> register_device(Attempt& a) {
  const std::string code = identity::random_hex(8);
  auto result = co_await service_api::read_json(
      a.client, service_api::DeviceRequest::registration(a.identity.id, a.identity.name, code));
  if (!result.ok()) co_return std::move(result).error();
  const bool paired = result->paired.value_or(false);
  a.control.console.out(pairing_lines(paired, code, a.identity.server));
  const auto now = common::time::now_ms();
  if (now < 0) co_return common::fail("system clock is before 1970");
  set_pairing(a.control.status, paired, code, static_cast<std::uint64_t>(now + kPairingValidMs));
  co_return common::ok();
}

awaitable<common::Error> attempt(Attempt a) {
  if (!a.registered) {
    auto registered = co_await register_device(a);
    if (!registered.ok()) co_return std::move(registered).error();
    a.registered = true;
  }
  auto grant = co_await fetch_grant(a.identity);
  if (!grant.ok()) co_return std::move(grant).error();
  co_return co_await gateway::run_session(grant->url, grant->ticket.reveal(), grant->paired, a.sessions, a.control);
}

// Stopped (nothing) or the attempt's failure.
awaitable<std::optional<common::Error>> register_and_connect(async::OneshotReceiver<std::monostate>& stop,
                                                              Attempt a) {
  auto r = co_await async::select(async::Order::random, wait_for_stop(stop), attempt(a));
  if (r.index() == 0) co_return std::nullopt;
  co_return std::move(std::get<1>(r));
}

enum class Next { stop, retry };

awaitable<std::variant<Next, DisconnectRequest>> next_event(async::OneshotReceiver<std::monostate>& stop,
                                                            std::chrono::milliseconds sleep, Control& control) {
  auto commands = [&]() -> awaitable<std::optional<DisconnectRequest>> {
    if (!control.commands_open) co_return co_await async::never<std::optional<DisconnectRequest>>();
    co_return co_await control.commands.recv();
  };
  for (;;) {
    auto r = co_await async::select(async::Order::random, wait_for_stop(stop), async::sleep(sleep), commands());
    if (r.index() == 0) co_return Next::stop;
    if (r.index() == 1) co_return Next::retry;
    auto& request = std::get<2>(r);
    if (request) co_return std::move(*request);
    // The queue has ended: only the stop and the sleep decide from now on.
    control.commands_open = false;
  }
}

awaitable<void> stop_sessions(session::gateway::Sessions& s) {
  for (auto& [id, link] : s.dom_connections)
    if (link.close) (void)link.close->send(std::monostate{});
  s.dom_connections.clear();
  if (!co_await async::with_timeout(s.limits.drain, gateway::drain_dom_tasks(s.dom_tasks))) {
    s.dom_tasks.abort_all();
    co_await gateway::drain_dom_tasks(s.dom_tasks);
  }
  if (auto handle = std::move(s.session)) co_await handle->shutdown();
}

}  // namespace

std::string pairing_lines(bool paired, std::string_view code, std::string_view server) {
  if (paired) return fmt::format("设备已配对。在 {}/workspace 选择电脑。\n", server);
  const auto part = [&](std::size_t i) { return code.substr(std::min(code.size(), i * 4), 4); };
  return fmt::format("配对码：{}-{}-{}-{}（10 分钟有效）\n", part(0), part(1), part(2), part(3)) +
         fmt::format("在 {}/workspace 输入配对码。过期后请停止并重新启动 Orvella Agent 获取新码。\n", server);
}

void set_pairing(Status& status, bool paired, const std::string& code, std::uint64_t expires_at) {
  status.modify([&](BridgeStatus& st) {
    st.paired = paired;
    if (paired) st.pairing.reset();
    else st.pairing = Pairing{code, expires_at};
  });
}

void set_reconnecting(Status& status) {
  status.modify([](BridgeStatus& st) {
    st.service = ServiceState::reconnecting;
    st.error = std::string(kReconnectingError);
  });
}

void set_stopped(Status& status) {
  status.modify([](BridgeStatus& st) {
    st.service = ServiceState::stopped;
    st.connection_id.reset();
    st.pairing.reset();
    st.error = std::string(kStartFailed);
  });
}

void set_ended(Status& status) {
  status.modify([](BridgeStatus& st) {
    st.service = ServiceState::stopped;
    st.connection_id.reset();
    st.pairing.reset();
  });
}

awaitable<void> run(Inputs in) {
  std::optional<identity::IdentityLock> lock(std::move(in.identity.lock));
  const identity::Identity& id = in.identity.identity;
  Control control{in.status, in.commands, true, in.settings.console};

  auto client = service_api::devices_api(id.server, id.secret.reveal());
  if (!client.ok()) {
    set_stopped(in.status);
    if (in.app) in.app->show_panel();
    lock.reset();
    co_return;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  auto sessions = session::gateway::Sessions::create(executor, in.sessions, in.dom_server, in.catalog, in.data_dir,
                                            in.settings.stun_url, in.settings.limits);
  unsigned delay = 1;
  bool registered = false;
  for (;;) {
    auto failed = co_await register_and_connect(in.stop, Attempt{registered, *client, id, control, sessions});
    if (!failed) break;
    control.console.err(kReconnectLine);
    set_reconnecting(in.status);
    auto event = co_await next_event(in.stop, delay * in.settings.backoff_step, control);
    if (auto* next = std::get_if<Next>(&event); next && *next == Next::stop) break;
    // No connection runs while the agent waits, so no connection of that id can be ended.
    if (auto* request = std::get_if<DisconnectRequest>(&event)) (void)request->reply.send(false);
    // Never reset during a run, also not after a connection that stayed up.
    delay = next_backoff(delay);
  }

  co_await stop_sessions(sessions);
  set_ended(in.status);
  lock.reset();
}

}  // namespace bridge::agent
