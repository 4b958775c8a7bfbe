#include "bridge/link/gateway/connection.hpp"

#include "bridge/link/gateway/dispatch.hpp"
#include "common/async/select.hpp"
#include "common/async/timer.hpp"

namespace bridge::gateway {

namespace {

using common::json::Value;
using common::net::WsMessage;
namespace async = common::async;

template <class T, class F>
awaitable<T> when(bool enabled, F make) {
  if (!enabled) co_return co_await async::never<T>();
  co_return co_await make();
}

void forget_pending(session::gateway::Sessions& s) {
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

// Session output: the answer it completes, if any (a pending discovery, or a
// pending reply whose stream message finishes it); other outputs are collected or dropped.
std::optional<std::pair<Uuid, Value>> collect_output(session::gateway::Sessions& s, session::Outbound output) {
  if (auto* listing = std::get_if<session::ListingAnswer>(&output)) {
    auto pending = std::move(s.pending_discovery);
    s.pending_discovery.reset();
    if (!pending) return std::nullopt;
    std::vector<Value> only;
    only.push_back(std::move(listing->message));
    return std::make_pair(pending->request_id, messages_result(std::move(only)));
  }
  auto* stream = std::get_if<session::StreamMessage>(&output);
  if (!stream) return std::nullopt;
  auto entry = s.pending_replies.find(stream->stream);
  if (entry == s.pending_replies.end()) return std::nullopt;
  entry->second.messages.push_back(std::move(stream->message));
  if (!stream->finishes) return std::nullopt;
  PendingReply done = std::move(entry->second);
  s.pending_replies.erase(entry);
  return std::make_pair(done.request_id, messages_result(std::move(done.messages)));
}

awaitable<void> on_output(session::gateway::Sessions& s, Outbox& out, session::Outbound output) {
  auto answer = collect_output(s, std::move(output));
  if (answer) co_await reply(out, answer->first, std::move(answer->second), s.limits.reply);
}

// A DOM connection task ended with its stream id.
void on_dom_task_end(session::gateway::Sessions& s, const common::Result<Uuid>& ended) {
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

awaitable<void> close_dom_connections(session::gateway::Sessions& s) {
  for (auto& [id, link] : s.dom_connections) {
    if (link.close) (void)link.close->send(std::monostate{});
  }
  s.dom_connections.clear();
  if (!co_await async::with_timeout(s.limits.drain, drain_dom_tasks(s.dom_tasks))) {
    s.dom_tasks.abort_all();
    co_await drain_dom_tasks(s.dom_tasks);
  }
}

awaitable<bool> on_disconnect(session::gateway::Sessions& s, agent::Control& control, const Uuid& connection_id) {
  const auto status = control.status.get();
  if (!status.connection_id || *status.connection_id != connection_id) co_return false;
  co_await close_dom_connections(s);
  s.stream_owners.clear();
  forget_pending(s);
  auto previous = std::exchange(s.session, s.starter->spawn_session(s.catalog, s.data_dir, s.stun_url));
  if (previous) co_await previous->shutdown();
  control.status.modify([](agent::BridgeStatus& st) { st.connection_id.reset(); });
  co_return true;
}

using Read = common::Result<WsMessage>;
using PanelRequest = std::optional<agent::DisconnectRequest>;
using Queued = std::optional<Value>;
using Output = std::optional<session::Outbound>;
using Ended = common::Result<Uuid>;
using Tick = Clock::time_point;

}  // namespace

void set_online(common::async::WatchSender<agent::BridgeStatus>& status, bool paired) {
  status.modify([paired](agent::BridgeStatus& st) {
    st.service = agent::ServiceState::online;
    st.paired = paired;
    st.error.reset();
    if (paired) st.pairing.reset();
  });
}

awaitable<common::Result<void>> send_frame(common::net::WebSocket& socket, std::string text,
                                           std::chrono::milliseconds limit) {
  co_return co_await socket.send_text(std::move(text), limit);
}

namespace {

// What one connection keeps besides the socket; the loop's branches share it.
struct Link {
  session::gateway::Sessions& s;
  agent::Control& control;
  common::net::WebSocket& socket;
  Outbox& outbox;
  bool outputs_open = true;
};

using Ending = std::optional<common::Error>;

common::Error disconnected(session::gateway::Sessions& s) {
  forget_pending(s);
  return common::fail(std::string(kDisconnected));
}

awaitable<Ending> on_request(Link& link, Request request) {
  if (std::holds_alternative<Paired>(request.command)) {
    link.control.status.modify([](agent::BridgeStatus& st) {
      st.paired = true;
      st.pairing.reset();
    });
  } else if (auto* open = std::get_if<Open>(&request.command)) {
    const Uuid id = open->id;
    link.control.status.modify([id](agent::BridgeStatus& st) { st.connection_id = id; });
  } else if (auto* offer = std::get_if<DomOffer>(&request.command)) {
    const Uuid id = offer->id;
    link.control.status.modify([id](agent::BridgeStatus& st) { st.connection_id = id; });
  }
  auto handled = co_await handle_command(request, link.s, link.outbox);
  if (handled.ok()) co_return std::nullopt;
  Value error = Value::object();
  error["error"] = handled.error().message();
  auto sent = co_await send_frame(link.socket, answer_text(request.request_id, std::move(error)), link.s.limits.write);
  if (!sent.ok()) co_return std::move(sent).error();
  co_return std::nullopt;
}

awaitable<Ending> on_socket(Link& link, common::Result<WsMessage> read) {
  if (!read.ok()) co_return disconnected(link.s);
  switch (read->kind) {
    case WsMessage::Kind::text: {
      auto request = Request::deserialize(read->data);
      if (!request.ok()) co_return std::move(request).error();
      co_return co_await on_request(link, std::move(*request));
    }
    case WsMessage::Kind::binary:
      co_return common::fail(std::string(kInvalidFrame));
    case WsMessage::Kind::ping:  // the socket layer has answered it with a Pong of the same payload
    case WsMessage::Kind::pong:
      co_return std::nullopt;
    case WsMessage::Kind::close:
      break;
  }
  co_return disconnected(link.s);
}

awaitable<Ending> on_panel(Link& link, std::optional<agent::DisconnectRequest> request) {
  if (!request) {
    link.control.commands_open = false;
    co_return std::nullopt;
  }
  agent::DisconnectRequest r = std::move(*request);
  const bool ended = co_await on_disconnect(link.s, link.control, r.connection_id);
  if (ended) link.outputs_open = true;
  (void)r.reply.send(ended);
  co_return std::nullopt;
}

awaitable<Ending> on_queued(Link& link, std::optional<Value> item) {
  if (!item) co_return std::nullopt;
  auto sent = co_await send_frame(link.socket, common::json::write(*item), link.s.limits.write);
  if (!sent.ok()) co_return std::move(sent).error();
  co_return std::nullopt;
}

awaitable<Ending> on_session_output(Link& link, std::optional<session::Outbound> output) {
  if (!output) {
    link.outputs_open = false;
    co_return std::nullopt;
  }
  co_await on_output(link.s, link.outbox, std::move(*output));
  co_return std::nullopt;
}

awaitable<Ending> on_tick(Link& link) {
  auto& s = link.s;
  const auto now = Clock::now();
  if (now - link.socket.last_received() > s.limits.silence) co_return disconnected(s);
  if (s.pending_discovery && now - s.pending_discovery->since > s.limits.pending) s.pending_discovery.reset();
  std::erase_if(s.pending_replies, [&](const auto& entry) { return now - entry.second.since >= s.limits.pending; });
  auto pinged = co_await link.socket.ping({}, s.limits.write);
  if (!pinged.ok()) co_return std::move(pinged).error();
  co_return std::nullopt;
}

}  // namespace

awaitable<common::Error> run_session(std::string url, std::string ticket, bool paired, session::gateway::Sessions& s,
                                     agent::Control& control) {
  forget_pending(s);
  common::net::WsConnectOptions options;
  options.headers.push_back({"authorization", "Bearer " + ticket});
  options.timeout = s.limits.connect;
  auto connected = co_await common::net::WebSocket::connect(url, std::move(options));
  if (!connected.ok()) co_return std::move(connected).error();
  auto socket = std::move(*connected);
  // (No structured bindings or case-local variables across a suspension here:
  // this compiler does not keep them reliably in the coroutine frame.)
  auto channel = async::bounded_channel<Value>(kOutboxCapacity);

  set_online(control.status, paired);
  control.console.out(kConnectedLine);

  const auto ex = co_await boost::asio::this_coro::executor;
  async::Interval interval(ex, s.limits.ping);
  Link link{s, control, socket, channel.sender};

  for (;;) {
    session::SessionHandle* current = s.session.get();
    auto next = co_await async::select(
        async::Order::random, socket.read(),
        when<PanelRequest>(control.commands_open, [&] { return control.commands.recv(); }),
        channel.receiver.recv(),
        when<Output>(link.outputs_open && current != nullptr, [&] { return current->next_output(); }),
        when<Ended>(!s.dom_tasks.empty(), [&] { return s.dom_tasks.join_next(); }),
        interval.tick());
    Ending ending;
    if (next.index() == 0) ending = co_await on_socket(link, std::move(std::get<0>(next)));
    else if (next.index() == 1) ending = co_await on_panel(link, std::move(std::get<1>(next)));
    else if (next.index() == 2) ending = co_await on_queued(link, std::move(std::get<2>(next)));
    else if (next.index() == 3) ending = co_await on_session_output(link, std::move(std::get<3>(next)));
    else if (next.index() == 4) on_dom_task_end(s, std::get<4>(next));
    else ending = co_await on_tick(link);
    if (ending) co_return std::move(*ending);
    // Answers made while handling the branch are written before the next wait.
    while (auto item = channel.receiver.try_recv()) {
      auto sent = co_await send_frame(socket, common::json::write(*item), s.limits.write);
      if (!sent.ok()) co_return std::move(sent).error();
    }
  }
}

}  // namespace bridge::gateway
