#include "host/signaling/socketio_client.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "common/json/json.hpp"
#include "common/net/url.hpp"

namespace socketio_client {

namespace asio = boost::asio;
using common::Error;
using common::Result;
using signaling::Json;

Result<void> SignalingSender::send_text(std::string text) const {
  if (!queue_ || !queue_->send(std::move(text)).ok()) return common::fail(kSendChannelClosed);
  return {};
}

// ---- Inbound events ----

namespace {

template <class Event, class Record>
std::optional<SignalingEvent> read_as(Json value) {
  auto record = Record::from_value(std::move(value));
  if (!record.ok()) return std::nullopt;
  return SignalingEvent(Event{std::move(*record)});
}

}  // namespace

std::optional<SignalingEvent> parse_event(std::string_view name, Json payload) {
  using signaling::QvTandrySessionEndedEvent;
  using signaling::QvTandryStartRemoteResult;
  using signaling::WebRtcSignalRelayData;
  if (name == "qvTandryStartRemoteResult")
    return read_as<StartRemoteResult, QvTandryStartRemoteResult>(std::move(payload));
  if (name == "nativeWebRtcAnswer")
    return read_as<Answer, WebRtcSignalRelayData>(signaling::event_record(std::move(payload)));
  if (name == "nativeWebRtcCandidate")
    return read_as<Candidate, WebRtcSignalRelayData>(signaling::event_record(std::move(payload)));
  if (name == "nativeWebRtcRestart")
    return read_as<Restart, WebRtcSignalRelayData>(signaling::event_record(std::move(payload)));
  if (name == "qvTandrySessionEnded")
    return read_as<SessionEnded, QvTandrySessionEndedEvent>(signaling::event_record(std::move(payload)));
  return std::nullopt;
}

// ---- Addresses ----

Result<std::string> websocket_url(std::string_view base) {
  auto url = common::net::Url::parse(base);
  if (!url.ok()) return std::move(url).error();
  const std::string& scheme = url->scheme();
  if (scheme == "https" || scheme == "wss") {
    ORVELLA_TRY(url->set_scheme("wss"));
  } else if (scheme == "http" || scheme == "ws") {
    ORVELLA_TRY(url->set_scheme("ws"));
  }
  // Other schemes are kept; the WebSocket client refuses them and the supervisor retries.
  url->set_path("/socket.io/");
  url->set_query("EIO=4&transport=websocket");
  return url->href();
}

// ---- Outbound ----

namespace {

template <class Data>
Result<void> emit_envelope(const SignalingSender& sender, std::string_view event, const Data& data) {
  signaling::SignalingEnvelope<Data> envelope{};
  envelope.data = data;
  Json packet = Json::array();
  packet.push_back(Json(std::string(event)));
  packet.push_back(envelope.to_value());
  return sender.send_text("42" + common::json::write(packet));
}

}  // namespace

Result<void> emit(const SignalingSender& sender, std::string_view event, const signaling::SignalingJoinData& data) {
  return emit_envelope(sender, event, data);
}

Result<void> emit(const SignalingSender& sender, std::string_view event,
                  const signaling::WebRtcSignalRelayData& data) {
  return emit_envelope(sender, event, data);
}

signaling::SignalingJoinData join_data(const std::string& desk_user_uuid, const std::string& desk_user_password) {
  signaling::SignalingJoinData data;
  data.desk_user_uuid = desk_user_uuid;
  data.desk_user_password = desk_user_password;
  data.live_room_id = Json(desk_user_uuid);
  return data;
}

asio::awaitable<void> pump_outbound(common::net::WebSocket socket, common::async::Receiver<std::string> queue) {
  for (;;) {
    auto message = co_await queue.recv();
    if (!message) co_return;
    if (!(co_await socket.send_text(std::move(*message))).ok()) co_return;
  }
}

namespace {

class IntervalTicks final : public PresenceTicks {
public:
  IntervalTicks(asio::any_io_executor ex, std::chrono::milliseconds period) : interval_(std::move(ex), period) {}
  asio::awaitable<void> tick() override { (void)co_await interval_.tick(); }

private:
  common::async::Interval interval_;
};

}  // namespace

asio::awaitable<void> run_presence_updates(std::string desk_user_uuid, std::string desk_user_password,
                                           SignalingSender sender, std::chrono::milliseconds period) {
  IntervalTicks ticks(co_await asio::this_coro::executor, period);
  auto updates = run_presence_updates(std::move(desk_user_uuid), std::move(desk_user_password), std::move(sender),
                                      ticks);
  co_await std::move(updates);
}

asio::awaitable<void> run_presence_updates(std::string desk_user_uuid, std::string desk_user_password,
                                           SignalingSender sender, PresenceTicks& ticks) {
  co_await ticks.tick();  // the first tick comes at once and sends nothing
  const auto data = join_data(desk_user_uuid, desk_user_password);
  for (;;) {
    co_await ticks.tick();
    if (!emit(sender, "qvTandryUpdateUser", data).ok()) co_return;
  }
}

// ---- One connection ----

std::string silence_text(std::chrono::milliseconds limit) {
  const std::string amount = limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + "s"
                                                       : std::to_string(limit.count()) + "ms";
  return "WebSocket read timed out after " + amount + " without traffic";
}

namespace {

std::string close_text(const common::net::WsMessage& frame) {
  if (!frame.close_code) return "no status code";
  std::string out = std::to_string(*frame.close_code);
  if (!frame.data.empty()) out += " " + frame.data;
  return out;
}

// What one connection owns besides its socket; dropping it aborts the tasks.
struct Connection {
  std::string uuid;
  std::string password;
  HostEventSender events;
  SignalingSender sender;
  std::string sid;

  void deliver(std::variant<Registered, SignalingEvent> kind) const {
    (void)events.send(HostEvent{sender, std::move(kind)});  // a closed queue drops it
  }

  void on_acknowledgement(std::string_view rest) {
    if (auto value = common::json::parse_json_value(rest); value.ok() && value->is_object()) {
      if (auto s = value->find("sid"); s != value->end() && s->is_string()) sid = s->get<std::string>();
    }
    (void)emit(sender, "qvTandryJoin", join_data(uuid, password));
    deliver(Registered{sid});
  }

  void on_event(std::string_view rest) const {
    auto value = common::json::parse_json_value(rest);
    if (!value.ok() || !value->is_array() || value->size() < 2) return;
    std::string name;
    if ((*value)[0].is_string()) name = (*value)[0].get<std::string>();
    if (auto event = parse_event(name, std::move((*value)[1]))) deliver(std::move(*event));
  }

  void on_text(const std::string& text) {
    if (text.empty()) return;
    if (text[0] == '0') {
      (void)sender.send_text("40");
      return;
    }
    if (text == "2") {
      (void)sender.send_text("3");
      return;
    }
    if (text.size() == 1) return;
    if (text.starts_with("40")) return on_acknowledgement(std::string_view(text).substr(2));
    if (text.starts_with("42")) return on_event(std::string_view(text).substr(2));
  }
};

asio::awaitable<Error> read_loop(common::net::WebSocket& socket, Connection& conn, const ConnectionOptions& options) {
  for (;;) {
    auto message = co_await socket.read(options.silence_limit);
    if (!message.ok()) {
      const Error& e = message.error();
      if (e.kind() == common::ErrorKind::timed_out)
        co_return Error(silence_text(options.silence_limit));
      if (e.kind() == common::ErrorKind::ended) co_return Error("WebSocket stream EOF");
      co_return Error("WebSocket read error: " + e.chain());
    }
    switch (message->kind) {
      case common::net::WsMessage::Kind::close:
        co_return Error("WebSocket closed by peer: " + close_text(*message));
      case common::net::WsMessage::Kind::text:
        conn.on_text(message->data);
        break;
      case common::net::WsMessage::Kind::ping:
        // The WebSocket client has already answered it with a pong of the same payload; it
        // still counts as traffic.
      case common::net::WsMessage::Kind::binary:
      case common::net::WsMessage::Kind::pong:
        break;
    }
  }
}

}  // namespace

asio::awaitable<Error> run_connection(std::string base, std::string desk_user_uuid, std::string desk_user_password,
                                      HostEventSender events, ConnectionOptions options) {
  auto url = websocket_url(base);
  if (!url.ok()) co_return std::move(url).error();

  common::net::WsConnectOptions connect;
  connect.timeout = options.connect_timeout;
  auto socket = co_await common::net::WebSocket::connect(*url, connect);
  if (!socket.ok()) co_return std::move(socket).error();

  auto ex = co_await asio::this_coro::executor;
  auto outbound = common::async::unbounded_channel<std::string>();
  Connection conn{std::move(desk_user_uuid), std::move(desk_user_password), std::move(events),
                  SignalingSender(std::move(outbound.sender)), {}};
  // Both tasks run on this coroutine's executor, as the socket requires. Dropping the handles
  // aborts them; the pump's end releases the queue, so every sender clone then fails.
  auto pump = common::async::spawn_scoped(ex, pump_outbound(*socket, std::move(outbound.receiver)), "signaling-pump");
  auto presence = common::async::spawn_scoped(
      ex, run_presence_updates(conn.uuid, conn.password, conn.sender, options.presence_period),
      "signaling-presence");

  Error end = co_await read_loop(*socket, conn, options);

  // Ending: stop both tasks and wait for them, so that the queue is closed (and queued packets
  // dropped) before the caller learns of the end. An abort ends a task at the wait where it
  // stands, so these joins finish at once. No close frame is sent.
  presence.abort();
  pump.abort();
  (void)co_await presence.join();
  (void)co_await pump.join();
  co_return end;
}

}  // namespace socketio_client
