#include "bridge/gateway/connection.hpp"

#include <cstdio>
#include <iostream>

#include "bridge/gateway/dispatch.hpp"
#include "common/async/select.hpp"
#include "common/async/timer.hpp"

namespace agent {

Console Console::standard() {
  return Console{[](std::string_view s) {
                   std::fwrite(s.data(), 1, s.size(), stdout);
                   std::fflush(stdout);
                 },
                 [](std::string_view s) {
                   std::fwrite(s.data(), 1, s.size(), stderr);
                   std::fflush(stderr);
                 }};
}

}  // namespace agent

namespace gateway {

namespace {

using common::json::Value;
using common::net::WsMessage;
namespace async = common::async;

// A branch that takes no part: it waits until the select cancels it.
template <class T>
awaitable<T> never() {
  for (;;) co_await async::sleep(std::chrono::hours(24));
}

template <class T, class F>
awaitable<T> when(bool enabled, F make) {
  if (!enabled) co_return co_await never<T>();
  co_return co_await make();
}

void forget_pending(session::Sessions& s) {
  s.pending_replies.clear();
  s.pending_discovery.reset();
}

std::string answer_text(const Uuid& request_id, Value result) {
  Value v = Value::object();
  v["requestId"] = request_id.to_string();
  v["result"] = std::move(result);
  return common::json::write(v);
}

Value messages_result(std::vector<Value> messages) {
  Value list = Value::array();
  for (auto& m : messages) list.push_back(std::move(m));
  Value v = Value::object();
  v["messages"] = std::move(list);
  return v;
}

bool string_member(const Value& v, const char* name, std::string_view want) {
  return v.is_object() && v.contains(name) && v[name].is_string() && v[name].get_ref<const std::string&>() == want;
}

// Session output: answers a pending discovery or collects into a pending reply.
awaitable<void> on_output(session::Sessions& s, Outbox& out, Value output) {
  if (string_member(output, "type", "stream-applications") || string_member(output, "type", "error")) {
    auto pending = std::move(s.pending_discovery);
    s.pending_discovery.reset();
    if (!pending) co_return;
    std::vector<Value> only;
    only.push_back(std::move(output));
    co_await reply(out, pending->request_id, messages_result(std::move(only)), s.limits.reply);
    co_return;
  }
  if (!output.is_object() || !output.contains("id") || !output["id"].is_string()) co_return;
  auto id = Uuid::parse(output["id"].get_ref<const std::string&>());
  if (!id.ok()) co_return;
  auto entry = s.pending_replies.find(*id);
  if (entry == s.pending_replies.end()) co_return;
  const Value message = output.contains("message") ? output["message"] : Value(nullptr);
  entry->second.messages.push_back(std::move(output));
  const bool finished = string_member(message, "type", "error") || string_member(message, "type", "window-resized") ||
                        string_member(message, "type", "application-ready") ||
                        string_member(message, "state", "offline");
  if (!finished) co_return;
  PendingReply done = std::move(entry->second);
  s.pending_replies.erase(entry);
  co_await reply(out, done.request_id, messages_result(std::move(done.messages)), s.limits.reply);
}

// A DOM connection task ended with its stream id.
void on_dom_task_end(session::Sessions& s, const common::Result<Uuid>& ended) {
  if (!ended.ok()) return;
  auto entry = s.dom_connections.find(*ended);
  if (entry == s.dom_connections.end() || !entry->second.closed) return;
  const auto reported = entry->second.closed->try_recv();
  if (reported && *reported) {
    s.dom_connections.erase(entry);
    s.stream_owners.erase(*ended);
    return;
  }
  entry->second.closed.reset();
}

awaitable<void> close_dom_connections(session::Sessions& s) {
  for (auto& [id, link] : s.dom_connections) {
    if (link.close) (void)link.close->send(std::monostate{});
  }
  s.dom_connections.clear();
  if (!co_await async::with_timeout(s.limits.drain, drain_dom_tasks(s.dom_tasks))) {
    s.dom_tasks.abort_all();
    co_await drain_dom_tasks(s.dom_tasks);
  }
}

awaitable<bool> on_disconnect(session::Sessions& s, agent::Control& control, const Uuid& connection_id) {
  const auto status = control.status.get();
  if (!status.connection_id || *status.connection_id != connection_id) co_return false;
  co_await close_dom_connections(s);
  s.stream_owners.clear();
  forget_pending(s);
  auto previous = std::exchange(s.session, s.starter->spawn_session(s.catalog, s.data_dir, s.stun_url));
  if (previous) co_await previous->shutdown();
  control.status.modify([](runtime::BridgeStatus& st) { st.connection_id.reset(); });
  co_return true;
}

using Read = common::Result<WsMessage>;
using PanelRequest = std::optional<agent::DisconnectRequest>;
using Queued = std::optional<Value>;
using Output = std::optional<session::Outbound>;
using Ended = common::Result<Uuid>;
using Tick = Clock::time_point;

}  // namespace

void set_online(common::async::WatchSender<runtime::BridgeStatus>& status, bool paired) {
  status.modify([paired](runtime::BridgeStatus& st) {
    st.service = runtime::ServiceState::online;
    st.paired = paired;
    st.error.reset();
    if (paired) st.pairing.reset();
  });
}

awaitable<common::Result<void>> send_frame(common::net::WebSocket& socket, std::string text,
                                           std::chrono::milliseconds limit) {
  co_return co_await socket.send_text(std::move(text), limit);
}

awaitable<common::Error> run_session(std::string url, std::string ticket, bool paired, session::Sessions& s,
                                     agent::Control& control) {
  forget_pending(s);
  common::net::WsConnectOptions options;
  options.headers.push_back({"authorization", "Bearer " + ticket});
  options.timeout = s.limits.connect;
  auto connected = co_await common::net::WebSocket::connect(url, std::move(options));
  if (!connected.ok()) co_return std::move(connected).error();
  auto socket = std::move(*connected);
  auto [outbox, queued] = async::bounded_channel<Value>(kOutboxCapacity);

  set_online(control.status, paired);
  control.console.out(kConnectedLine);

  const auto ex = co_await boost::asio::this_coro::executor;
  async::Interval interval(ex, s.limits.ping);
  bool outputs_open = true;
  auto disconnected = [&s] {
    forget_pending(s);
    return common::fail(std::string(kDisconnected));
  };

  for (;;) {
    session::SessionHandle* current = s.session.get();
    auto next = co_await async::select(
        async::Order::random, socket.read(),
        when<PanelRequest>(control.commands_open, [&] { return control.commands.recv(); }),
        queued.recv(),
        when<Output>(outputs_open && current != nullptr, [&] { return current->next_output(); }),
        when<Ended>(!s.dom_tasks.empty(), [&] { return s.dom_tasks.join_next(); }),
        interval.tick());

    switch (next.index()) {
      case 0: {
        auto& read = std::get<0>(next);
        if (!read.ok()) co_return disconnected();
        auto& message = *read;
        switch (message.kind) {
          case WsMessage::Kind::text: {
            auto request = Request::deserialize(message.data);
            if (!request.ok()) co_return std::move(request).error();
            if (std::holds_alternative<Paired>(request->command)) {
              control.status.modify([](runtime::BridgeStatus& st) {
                st.paired = true;
                st.pairing.reset();
              });
            } else if (auto* open = std::get_if<Open>(&request->command)) {
              control.status.modify([id = open->id](runtime::BridgeStatus& st) { st.connection_id = id; });
            } else if (auto* offer = std::get_if<DomOffer>(&request->command)) {
              control.status.modify([id = offer->id](runtime::BridgeStatus& st) { st.connection_id = id; });
            }
            auto handled = co_await handle_command(*request, s, outbox);
            if (!handled.ok()) {
              Value error = Value::object();
              error["error"] = handled.error().message();
              auto sent = co_await send_frame(socket, answer_text(request->request_id, std::move(error)),
                                              s.limits.write);
              if (!sent.ok()) co_return std::move(sent).error();
            }
            break;
          }
          case WsMessage::Kind::binary:
            co_return common::fail(std::string(kInvalidFrame));
          case WsMessage::Kind::ping:
            // The socket layer has already answered it with a pong of the same payload.
            break;
          case WsMessage::Kind::pong:
            break;
          case WsMessage::Kind::close:
            co_return disconnected();
        }
        break;
      }
      case 1: {
        auto& request = std::get<1>(next);
        if (!request) {
          control.commands_open = false;
          break;
        }
        const bool ended = co_await on_disconnect(s, control, request->connection_id);
        if (ended) outputs_open = true;
        (void)request->reply.send(ended);
        break;
      }
      case 2: {
        auto& item = std::get<2>(next);
        if (!item) break;
        auto sent = co_await send_frame(socket, common::json::write(*item), s.limits.write);
        if (!sent.ok()) co_return std::move(sent).error();
        break;
      }
      case 3: {
        auto& output = std::get<3>(next);
        if (!output) {
          outputs_open = false;
          break;
        }
        if (auto* json = std::get_if<Value>(&*output)) co_await on_output(s, outbox, std::move(*json));
        break;
      }
      case 4:
        on_dom_task_end(s, std::get<4>(next));
        break;
      case 5: {
        const auto now = Clock::now();
        if (now - socket.last_received() > s.limits.silence) co_return disconnected();
        if (s.pending_discovery && now - s.pending_discovery->since > s.limits.pending) s.pending_discovery.reset();
        std::erase_if(s.pending_replies,
                      [&](const auto& entry) { return now - entry.second.since >= s.limits.pending; });
        auto pinged = co_await socket.ping({}, s.limits.write);
        if (!pinged.ok()) co_return std::move(pinged).error();
        break;
      }
    }
  }
}

}  // namespace gateway
