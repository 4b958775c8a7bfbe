#include "desktop/runtime/commands.hpp"

#include <array>
#include <system_error>

#include "bridge/link/service_api/exchange.hpp"
#include "common/async/timer.hpp"
#include "desktop/runtime/product.hpp"
#include "desktop/runtime/records.hpp"

namespace desktop::runtime {

namespace async = common::async;
using common::json::Value;

namespace {

common::Error sentence(std::string_view text) { return common::fail(std::string(text)); }

common::Result<Value> null_reply(const common::Result<void>& r) {
  if (!r.ok()) return r.error();
  return Value(nullptr);
}

// A page argument of the expected JSON type, or the argument error.
common::Result<Value> argument(const std::string& command, const Value& args, const char* key,
                               bool (Value::*is_type)() const noexcept, const char* type) {
  if (!args.is_object() || !args.contains(key))
    return common::fail(argument_error_text(command, key, std::string("missing required key ") + key));
  const Value& v = args[key];
  if (!(v.*is_type)()) return common::fail(argument_error_text(command, key, std::string("expected ") + type));
  return v;
}

using Body = std::function<awaitable<common::Result<Value>>()>;

common::Result<std::string> as_text(common::Result<Value> r) {
  if (!r.ok()) return r.error();
  return common::json::write(*r);
}

void run_task(const std::shared_ptr<Desktop>& d, Body body, Reply reply, std::string name) {
  auto task = [](Body work, Reply answer) -> awaitable<void> {
    auto result = co_await work();
    answer(as_text(std::move(result)));
  };
  d->spawn_task(task(std::move(body), std::move(reply)), std::move(name));
}

awaitable<common::Result<Value>> open_workspace(std::shared_ptr<Desktop> d) {
  std::string server;
  {
    auto guard = co_await d->lock();
    server = d->state().server;
  }
  if (!d->shell() || !d->shell()->open_uri(server + "/workspace").ok()) co_return sentence(texts::kOpenBrowserFailed);
  co_return Value(nullptr);
}

common::Result<Value> open_data(const std::shared_ptr<Desktop>& d) {
  if (!d->create_data_folder(d->data_dir()).ok()) return sentence(texts::kOpenDataFailed);
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(d->data_dir(), ec);
  if (ec || !d->shell() || !d->shell()->open_uri((absolute).string()).ok()) return sentence(texts::kOpenDataFailed);
  return Value(nullptr);
}

common::Result<Value> set_autostart(const std::shared_ptr<Desktop>& d, bool enabled) {
  auto& facility = d->launch_at_login();
  if (!facility) return sentence(texts::kAutostartChangeFailed);
  auto changed = enabled ? facility->enable() : facility->disable();
  if (!changed.ok()) return sentence(texts::kAutostartChangeFailed);
  auto now = facility->is_enabled();
  if (!now.ok()) return sentence(texts::kAutostartConfirmFailed);
  return Value(*now);
}

}  // namespace

std::string unknown_command_text(const std::string& name) { return "command " + name + " not found"; }

std::string argument_error_text(const std::string& command, const std::string& key, const std::string& why) {
  return "invalid args `" + key + "` for command `" + command + "`: " + why;
}

awaitable<common::Result<std::string>> snapshot(std::shared_ptr<Desktop> d) {
  auto guard = co_await d->lock();
  Snapshot s;
  s.product_name = std::string(kProductName);
  s.version = std::string(kVersion);
  s.server = d->state().server;
  s.name = d->state().name;
  if (!d->launch_at_login()) co_return sentence(texts::kAutostartReadFailed);
  auto autostart = d->launch_at_login()->is_enabled();
  if (!autostart.ok()) co_return sentence(texts::kAutostartReadFailed);
  s.autostart = *autostart;
  s.status = d->state().status.get();
  if (d->shell()) {
    s.visible = d->shell()->panel_visible().value_or(false);
    s.always_on_top = d->shell()->panel_always_on_top().value_or(false);
  }
  guard.unlock();
  co_return s.to_json();
}

awaitable<common::Result<void>> unpair(std::shared_ptr<Desktop> d) {
  auto guard = co_await d->lock();
  if (!d->state().running || !d->state().status.get().paired) co_return sentence(texts::kNotPaired);
  co_await d->stop_running(d->state());
  const std::string server = d->state().server;
  guard.unlock();

  std::optional<common::Error> failure;
  {
    auto loaded = bridge::identity::load_device_identity(d->data_dir_for_server(server), server);
    if (!loaded.ok()) {
      failure = sentence(texts::kIdentityUnreadable);
    } else {
      auto client = bridge::service_api::devices_api(server, loaded->identity.secret.reveal());
      if (!client.ok()) {
        failure = sentence(texts::kServiceUnreachable);
      } else {
        auto request = bridge::service_api::DeviceRequest::unpairing(loaded->identity.id);
        auto result = co_await bridge::service_api::read_json(std::move(*client), std::move(request));
        if (!result.ok()) failure = common::fail(result.error().message());
        else if (result->paired != std::optional<bool>(false)) failure = sentence(texts::kUnpairUnconfirmed);
      }
    }
    // The client and the identity with its lock go here, before the restart.
  }
  auto restarted = co_await d->start(server);
  if (failure) co_return *failure;
  co_return restarted;
}

awaitable<common::Result<void>> disconnect(std::shared_ptr<Desktop> d, common::json::Uuid id) {
  std::optional<async::BoundedSender<DisconnectRequest>> commands;
  {
    auto guard = co_await d->lock();
    const auto status = d->state().status.get();
    if (!status.connection_id || *status.connection_id != id) co_return sentence(texts::kConnectionEnded);
    if (!d->state().running) co_return sentence(texts::kNotRunning);
    commands.emplace(d->state().running->commands);
  }
  auto answer = async::oneshot<bool>();
  if (commands->try_send(DisconnectRequest{id, std::move(answer.sender)}) != async::TrySend::sent)
    co_return sentence(texts::kCannotDisconnect);
  auto got = co_await async::with_timeout(d->limits().disconnect, answer.receiver.recv());
  commands.reset();
  // No answer in time: the agent may still be ending it, so the page is asked to retry.
  if (!got) co_return sentence(texts::kCannotDisconnect);
  if (*got && **got) co_return common::ok();
  co_return sentence(texts::kConnectionEnded);
}

bool invoke_handler(const std::shared_ptr<Desktop>& d, const std::string& name, const Value& args, Reply reply) {
  if (name == "snapshot") {
    auto task = [](std::shared_ptr<Desktop> desktop, Reply answer) -> awaitable<void> {
      answer(co_await snapshot(std::move(desktop)));
    };
    d->spawn_task(task(d, std::move(reply)), name);
  } else if (name == "start_bridge") {
    auto server = argument(name, args, "server", &Value::is_string, "a string");
    if (!server.ok()) {
      reply(server.error());
      return true;
    }
    run_task(d, [d, s = server->get<std::string>()]() -> awaitable<common::Result<Value>> {
      co_return null_reply(co_await d->start(s));
    }, std::move(reply), name);
  } else if (name == "stop_bridge") {
    run_task(d, [d]() -> awaitable<common::Result<Value>> {
      co_await d->stop();
      co_return Value(nullptr);
    }, std::move(reply), name);
  } else if (name == "disconnect") {
    auto raw = argument(name, args, "connectionId", &Value::is_string, "a string");
    if (!raw.ok()) {
      reply(raw.error());
      return true;
    }
    auto id = common::json::Uuid::parse(raw->get<std::string>());
    if (!id.ok()) {
      reply(common::fail(argument_error_text(name, "connectionId", "invalid UUID: " + id.error().message())));
      return true;
    }
    run_task(d, [d, id = *id]() -> awaitable<common::Result<Value>> {
      co_return null_reply(co_await disconnect(d, id));
    }, std::move(reply), name);
  } else if (name == "unpair") {
    run_task(d, [d]() -> awaitable<common::Result<Value>> { co_return null_reply(co_await unpair(d)); },
             std::move(reply), name);
  } else if (name == "open_workspace") {
    run_task(d, [d] { return open_workspace(d); }, std::move(reply), name);
  } else if (name == "open_data") {
    reply(as_text(open_data(d)));
  } else if (name == "set_autostart") {
    auto enabled = argument(name, args, "enabled", &Value::is_boolean, "a boolean");
    if (!enabled.ok()) {
      reply(enabled.error());
      return true;
    }
    reply(as_text(set_autostart(d, enabled->get<bool>())));
  } else if (name == "hide_panel") {
    if (d->shell()) d->shell()->hide_panel();
    reply(std::string("null"));
  } else if (name == "quit_bridge") {
    if (d->shell()) d->shell()->request_exit(0);
    reply(std::string("null"));
  } else if (name == "accessibility_status") {
    run_task(d, []() -> awaitable<common::Result<Value>> { co_return Value(nullptr); }, std::move(reply), name);
  } else if (name == "request_accessibility") {
    run_task(d, []() -> awaitable<common::Result<Value>> { co_return sentence(texts::kMacOnly); }, std::move(reply),
             name);
  } else if (name == "reveal_accessibility_app") {
    reply(sentence(texts::kMacOnly));
  } else {
    return false;
  }
  return true;
}

}  // namespace desktop::runtime
