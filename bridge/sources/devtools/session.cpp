#include <algorithm>
#include <deque>
#include <utility>

#include "bridge/sources/devtools/cdp.hpp"
#include "common/async/timer.hpp"
#include "common/json/uuid.hpp"
#include "common/json/value.hpp"
#include "common/net/url.hpp"
#include "common/net/websocket.hpp"

namespace bridge::cdp {

namespace asio = boost::asio;
using common::Error;
using common::ErrorKind;
using common::Result;
using common::net::WebSocket;
using common::net::WsMessage;

namespace {

constexpr std::string_view dialog_opening = "Page.javascriptDialogOpening";
constexpr std::string_view dialog_closed = "Page.javascriptDialogClosed";
constexpr std::string_view handle_dialog = "Page.handleJavaScriptDialog";
constexpr std::string_view window_for_target = "Browser.getWindowForTarget";
// The cause that names a failed command's method, as in "command Page.navigate".
constexpr std::string_view failed_method = "command ";

// Commands whose answers stopped being awaited (an input held back by a dialog,
// a command cut short by one) are remembered this far back; an older one's
// answer then reads as unexpected.
constexpr std::size_t max_abandoned = 32;

// A command whose answer is dropped when it comes; for an input, an error
// answer fails the read instead.
struct Abandoned {
  std::uint64_t id = 0;
  bool input = false;
};

bool is_uuid(std::string_view text) { return common::json::Uuid::parse(text).ok(); }

std::optional<std::uint64_t> unsigned_member(const Value& message, const char* name) {
  auto it = message.find(name);
  if (it == message.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

const std::string* text_member(const Value& message, const char* name) {
  auto it = message.find(name);
  if (it == message.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// The two answers of "Browser.getWindowForTarget" that only say the target
// has no window.
bool tolerated_window_error(const Value& error) {
  if (!error.is_object()) return false;
  auto code = error.find("code");
  const std::string* message = text_member(error, "message");
  if (code == error.end() || !code->is_number_integer() || !message) return false;
  const auto c = code->get<std::int64_t>();
  return (c == -32000 && *message == "Browser window not found") ||
         (c == -32601 && *message == "'Browser.getWindowForTarget' wasn't found");
}

}  // namespace

struct CdpSession::State {
  WebSocket socket;
  Limits limits;
  std::vector<Abandoned> abandoned;
  std::deque<Event> events;  // each with its frame's length
  std::uint64_t next_id = 0;
  std::uint64_t queued_bytes = 0;
  bool failed = false;
  bool dialog_open = false;

  void abandon(std::uint64_t id, bool input) {
    if (abandoned.size() == max_abandoned) abandoned.erase(abandoned.begin());
    abandoned.push_back({id, input});
  }

  // The answer to an abandoned command, if `message` is one: none when it is
  // not, else whether it may be dropped (false: a rejected input).
  std::optional<bool> take_abandoned(const Value& message) {
    const auto id = unsigned_member(message, "id");
    if (!id) return std::nullopt;
    auto it = std::find_if(abandoned.begin(), abandoned.end(), [&](const Abandoned& a) { return a.id == *id; });
    if (it == abandoned.end()) return std::nullopt;
    const bool input = it->input;
    abandoned.erase(it);
    return !(input && message.contains("error"));
  }

  void follow_dialog(const Value& message) {
    const std::string* method = text_member(message, "method");
    if (!method) return;
    if (*method == dialog_opening) dialog_open = true;
    if (*method == dialog_closed) dialog_open = false;
  }
};

CdpSession::CdpSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
CdpSession::CdpSession(CdpSession&&) noexcept = default;
CdpSession& CdpSession::operator=(CdpSession&&) noexcept = default;
CdpSession::~CdpSession() = default;

bool CdpSession::dialog_open() const noexcept { return state_->dialog_open; }
bool CdpSession::failed() const noexcept { return state_->failed; }
std::uint64_t CdpSession::last_id() const noexcept { return state_->next_id; }
std::size_t CdpSession::queued_events() const noexcept { return state_->events.size(); }
std::uint64_t CdpSession::queued_bytes() const noexcept { return state_->queued_bytes; }

std::vector<Event> CdpSession::take_events() {
  std::vector<Event> out;
  out.reserve(state_->events.size());
  for (auto& event : state_->events) out.push_back(std::move(event));
  state_->events.clear();
  state_->queued_bytes = 0;
  return out;
}

Result<void> check_address(std::string_view address, EndpointKind kind) {
  auto url = common::net::Url::parse(address);
  if (!url.ok()) return std::move(url).error();
  const auto refused = [] { return Error(std::string(invalid_endpoint)); };
  if (url->scheme() != "ws" || (url->host() != "127.0.0.1" && url->host() != "[::1]") || !url->username().empty() ||
      !url->password().empty() || url->query() || url->fragment())
    return refused();
  std::string_view path = url->path();
  switch (kind) {
    case EndpointKind::page:
      if (!path.starts_with("/devtools/page/")) return refused();
      break;
    case EndpointKind::browser:
      if (!path.starts_with("/devtools/browser/") || !is_uuid(path.substr(18))) return refused();
      break;
    case EndpointKind::inspector:
      while (path.starts_with('/')) path.remove_prefix(1);
      if (!is_uuid(path)) return refused();
      break;
  }
  return common::ok();
}

asio::awaitable<Result<CdpSession>> connect(std::string address, EndpointKind kind, Limits limits) {
  ORVELLA_CO_TRY(check_address(address, kind));
  common::net::WsConnectOptions options;
  options.timeout = limits.connect;
  options.max_message = max_message;
  options.no_delay = true;
  auto socket = co_await WebSocket::connect(address, std::move(options));
  if (!socket.ok()) co_return std::move(socket).error();
  auto state = std::make_unique<CdpSession::State>(CdpSession::State{std::move(*socket), limits, {}, {}, 0, 0, false, false});
  co_return CdpSession(std::move(state));
}

asio::awaitable<Result<CdpSession>> connect_page(std::string address, Limits limits) {
  co_return co_await connect(std::move(address), EndpointKind::page, limits);
}

namespace {

// How a command's read loop ended when it did not fail.
struct LoopEnd {
  enum class How { answered, deferred, dialog };
  How how = How::answered;
  Value result;
};

asio::awaitable<Result<LoopEnd>> read_response(CdpSession::State& s, std::uint64_t id, std::string method,
                                               bool optional, bool deferrable) {
  for (;;) {
    auto frame = co_await s.socket.read();
    if (!frame.ok()) co_return std::move(frame).error();
    if (frame->kind == WsMessage::Kind::ping || frame->kind == WsMessage::Kind::pong) continue;  // answered by the socket
    if (frame->kind != WsMessage::Kind::text) co_return Error(ErrorKind::unreachable, "connection closed");
    auto parsed = common::json::parse_json_value(frame->data);
    if (!parsed.ok()) co_return std::move(parsed).error();
    Value message = std::move(*parsed);
    if (!message.is_object()) co_return Error("message is not an object");

    if (auto drop = s.take_abandoned(message)) {
      if (!*drop) co_return Error(std::string(input_rejected));
      continue;
    }
    s.follow_dialog(message);

    if (message.contains("id")) {
      if (unsigned_member(message, "id") != id) co_return Error("unexpected response");
      auto error = message.find("error");
      if (optional && error != message.end() && (method != window_for_target || tolerated_window_error(*error)))
        co_return LoopEnd{LoopEnd::How::answered, Value()};
      if (error != message.end()) co_return Error("command rejected");
      auto result = message.find("result");
      if (result == message.end()) co_return Error("missing result");
      co_return LoopEnd{LoopEnd::How::answered, std::move(*result)};
    }

    const std::string* name = text_member(message, "method");
    if (name && *name == "Runtime.executionContextsCleared") co_return Error("page navigated during the command");
    // The frame's own length measures the event: it is not written again.
    const std::uint64_t size = frame->data.size();
    if (s.events.size() >= max_queued_events || s.queued_bytes + size > max_queued_bytes)
      co_return Error("event queue full");
    auto event = Event::from_json_value(std::move(message));
    if (!event.ok()) co_return std::move(event).error();
    event->size = size;
    const bool opening = event->method == dialog_opening;
    s.events.push_back(std::move(*event));
    s.queued_bytes += size;
    if (!opening) continue;
    if (deferrable) {
      s.abandon(id, true);
      co_return LoopEnd{LoopEnd::How::deferred, Value()};
    }
    if (method != handle_dialog) {
      // The page answers nothing more until the dialog closes: the command
      // gives way, and its answer is dropped when it comes.
      s.abandon(id, false);
      co_return LoopEnd{LoopEnd::How::dialog, Value()};
    }
  }
}

asio::awaitable<Result<LoopEnd>> send_and_read(CdpSession::State& s, std::uint64_t id, std::string method,
                                               Value params, bool optional, bool deferrable) {
  Value request = Value::object();
  request["id"] = id;
  request["method"] = method;
  request["params"] = std::move(params);
  auto sent = co_await s.socket.send_text(common::json::write(request));
  if (!sent.ok()) co_return std::move(sent).error();
  co_return co_await read_response(s, id, std::move(method), optional, deferrable);
}

}  // namespace

asio::awaitable<Result<Reply>> await_response(CdpSession& session, std::string method, Value params, bool optional,
                                              bool deferrable) {
  auto& s = session.state();
  if (s.failed) co_return Error(std::string(connection_failed));
  if (s.dialog_open && method != handle_dialog) co_return Error(std::string(waiting_for_dialog));
  const std::uint64_t id = ++s.next_id;
  auto exchange = send_and_read(s, id, method, std::move(params), optional, deferrable);
  auto outcome = co_await common::async::with_timeout(s.limits.command, std::move(exchange));
  Error reason(ErrorKind::timed_out, "no answer in time");
  if (outcome) {
    if (outcome->ok()) {
      LoopEnd end = std::move(**outcome);
      switch (end.how) {
        case LoopEnd::How::answered:
          co_return Reply{false, std::move(end.result)};
        case LoopEnd::How::deferred:
          co_return Reply{true, Value()};
        case LoopEnd::How::dialog:
          co_return Error(std::string(waiting_for_dialog));
      }
    }
    reason = std::move(*outcome).error();
  }
  s.failed = true;
  // The method names the step that failed; the outer text is the one callers pass on.
  co_return std::move(reason).context(std::string(failed_method) + method).context(std::string(command_failed));
}

asio::awaitable<Result<Value>> command(CdpSession& session, std::string method, Value params) {
  auto reply = co_await await_response(session, std::move(method), std::move(params), false, false);
  if (!reply.ok()) co_return std::move(reply).error();
  co_return std::move(reply->result);
}

asio::awaitable<Result<Value>> optional_command(CdpSession& session, std::string method, Value params) {
  auto reply = co_await await_response(session, std::move(method), std::move(params), true, false);
  if (!reply.ok()) co_return std::move(reply).error();
  co_return std::move(reply->result);
}

asio::awaitable<Result<bool>> dispatch_input(CdpSession& session, std::string method, Value params) {
  if (method != "Input.dispatchKeyEvent" && method != "Input.dispatchMouseEvent")
    co_return Error("invalid input method");
  auto reply = co_await await_response(session, std::move(method), std::move(params), false, true);
  if (!reply.ok()) co_return std::move(reply).error();
  co_return !reply->deferred;
}

asio::awaitable<Result<Value>> optional_resource(CdpSession& session, std::string method, Value params) {
  if (method != "CSS.getStyleSheetText" && method != "Page.getResourceContent")
    co_return Error("unsupported optional resource");
  co_return co_await optional_command(session, std::move(method), std::move(params));
}

asio::awaitable<Result<Value>> evaluate(CdpSession& session, std::string expression) {
  Value params = Value::object();
  params["expression"] = std::move(expression);
  params["awaitPromise"] = true;
  params["returnByValue"] = true;
  auto result = co_await command(session, "Runtime.evaluate", std::move(params));
  if (!result.ok()) co_return std::move(result).error();
  if (!result->is_object()) co_return Value();
  if (result->contains("exceptionDetails")) co_return Error(std::string(script_failed));
  auto inner = result->find("result");
  if (inner == result->end() || !inner->is_object()) co_return Value();
  auto value = inner->find("value");
  if (value == inner->end()) co_return Value();
  co_return *value;
}

asio::awaitable<Result<Event>> next_event(CdpSession& session) {
  auto& s = session.state();
  if (s.failed) co_return Error(std::string(connection_failed));
  if (!s.events.empty()) {
    Event event = std::move(s.events.front());
    s.events.pop_front();
    s.queued_bytes -= event.size;
    co_return event;
  }
  // Nothing is awaited between taking a frame and returning, so a caller that
  // abandons the wait loses no message.
  for (;;) {
    auto frame = co_await s.socket.read();
    if (!frame.ok()) {
      if (frame.error().kind() == ErrorKind::aborted) co_return std::move(frame).error();
      s.failed = true;
      co_return std::move(frame).error().context(std::string(connection_closed));
    }
    if (frame->kind == WsMessage::Kind::ping || frame->kind == WsMessage::Kind::pong) continue;
    if (frame->kind != WsMessage::Kind::text) {
      s.failed = true;
      co_return Error(ErrorKind::unreachable, std::string(connection_closed));
    }
    auto parsed = common::json::parse_json_value(frame->data);
    if (!parsed.ok()) {
      s.failed = true;
      co_return std::move(parsed).error();
    }
    if (parsed->is_object()) {
      if (auto drop = s.take_abandoned(*parsed)) {
        if (*drop) continue;
        s.failed = true;
        co_return Error(std::string(input_rejected));
      }
      s.follow_dialog(*parsed);
    }
    auto event = Event::from_json_value(std::move(*parsed));
    if (!event.ok()) s.failed = true;
    else event->size = frame->data.size();
    co_return event;
  }
}

asio::awaitable<void> close(CdpSession session) {
  auto& s = session.state();
  auto closing = s.socket.close({}, {}, s.limits.close);
  (void)co_await common::async::with_timeout(s.limits.close, std::move(closing));
}

}  // namespace bridge::cdp
