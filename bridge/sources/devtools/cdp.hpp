// The DevTools protocol client: the envelope of every message that is not a
// command's response, and one command/response session per page, browser or
// Node inspector endpoint on the loopback interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bridge/formats/members.hpp"

namespace bridge::cdp {

using common::json::Value;

struct Event {
  std::string method;
  Value params;  // left out: null
  // The length of the frame the event came in (0 for one made here): what a
  // queue holding the event counts, so that nothing writes it out again to
  // measure it.
  std::uint64_t size = 0;

  // Reads an event from a parsed message, taking the value over; members other
  // than these are skipped.
  static common::Result<Event> from_json_value(Value value);

  friend bool operator==(const Event&, const Event&) = default;
};
constexpr auto describe(common::json::For<Event>) {
  using namespace common::json;
  return record<Event>("Event", required("method", &Event::method), defaulted("params", &Event::params))
      .skip_unknown();
}

// The ids of the execution contexts that "Runtime.executionContextCreated"
// events announce, in queue order; events without a usable id are dropped.
std::vector<std::uint64_t> execution_context_ids(std::span<const Event> events);

// Which addresses a connect accepts: a page ("/devtools/page/<anything>"), a
// whole browser ("/devtools/browser/<uuid>") or a Node inspector ("/<uuid>").
enum class EndpointKind { page, browser, inspector };

// Texts a caller may meet and pass on.
inline constexpr std::string_view invalid_endpoint = "invalid local page endpoint";
inline constexpr std::string_view connection_failed = "page debug connection failed";
inline constexpr std::string_view command_failed = "page debug command failed or timed out";
inline constexpr std::string_view waiting_for_dialog = "page waiting for dialog response";
inline constexpr std::string_view connection_closed = "page debug connection closed";
inline constexpr std::string_view input_rejected = "deferred input rejected";
inline constexpr std::string_view script_failed = "page script failed";

// The time limits of a session. The defaults are the product's; tests shorten them.
struct Limits {
  std::chrono::milliseconds connect = std::chrono::seconds(10);
  std::chrono::milliseconds command = std::chrono::seconds(10);
  std::chrono::milliseconds close = std::chrono::seconds(1);
};

// At most this many events, of at most this many bytes of frame text
// together (each event counted by the length of the frame it came in), wait
// in a session's queue.
inline constexpr std::size_t max_queued_events = 1024;
inline constexpr std::uint64_t max_queued_bytes = 0x2000000;
// Largest message and frame a session reads.
inline constexpr std::size_t max_message = 0x2000000;

// One DevTools connection. Commands go out one at a time, each with the next
// id and a deadline; events that arrive meanwhile wait in a bounded queue for
// next_event. Any failure inside a command or an event read marks the session
// failed for good. Owned by one task at a time; dropping it releases the
// connection without a close frame.
class CdpSession {
public:
  CdpSession(CdpSession&&) noexcept;
  CdpSession& operator=(CdpSession&&) noexcept;
  ~CdpSession();

  // Between the page's "Page.javascriptDialogOpening" and "Page.javascriptDialogClosed".
  bool dialog_open() const noexcept;
  // Set once the connection is in an unknown state; never cleared.
  bool failed() const noexcept;
  // The id of the last command sent (0 before the first).
  std::uint64_t last_id() const noexcept;
  std::size_t queued_events() const noexcept;
  std::uint64_t queued_bytes() const noexcept;

  // Takes every queued event at once, in arrival order; the queue is left empty.
  std::vector<Event> take_events();

  struct State;
  explicit CdpSession(std::unique_ptr<State> state);
  State& state() noexcept { return *state_; }

private:
  std::unique_ptr<State> state_;
};

// The outcome of one command that did not fail: the response's `result` (null
// for an error that the command tolerates), or deferred: an input command
// whose answer waits for a JavaScript dialog that it opened.
struct Reply {
  bool deferred = false;
  Value result;
};

// Is `address` acceptable for `kind`? No connection is made.
common::Result<void> check_address(std::string_view address, EndpointKind kind);

// Checks the address, then connects (no Origin header, no-delay, the message
// limit above) within the connect limit.
boost::asio::awaitable<common::Result<CdpSession>> connect(std::string address, EndpointKind kind,
                                                           Limits limits = {});
boost::asio::awaitable<common::Result<CdpSession>> connect_page(std::string address, Limits limits = {});

// The one path by which a command is sent. A failure that ends the session
// reads command_failed, with the command's method as its first cause. `optional` turns an error answer
// into a null result; `deferrable` lets a dialog that opens end the wait with
// a deferred reply. A dialog that opens during any other command except
// "Page.handleJavaScriptDialog" ends it with waiting_for_dialog, leaving the
// session healthy; that command's late answer is dropped when it comes.
boost::asio::awaitable<common::Result<Reply>> await_response(CdpSession& session, std::string method, Value params,
                                                             bool optional, bool deferrable);

// The response's `result`.
boost::asio::awaitable<common::Result<Value>> command(CdpSession& session, std::string method, Value params);
// The same, with an error answer read as a null result ("Browser.getWindowForTarget":
// only its two "no window" answers).
boost::asio::awaitable<common::Result<Value>> optional_command(CdpSession& session, std::string method,
                                                               Value params);
// "Input.dispatchKeyEvent" or "Input.dispatchMouseEvent" only: true when the
// browser answered, false when a dialog deferred the answer.
boost::asio::awaitable<common::Result<bool>> dispatch_input(CdpSession& session, std::string method, Value params);
// "CSS.getStyleSheetText" or "Page.getResourceContent" only: null when the
// browser answered with an error.
boost::asio::awaitable<common::Result<Value>> optional_resource(CdpSession& session, std::string method,
                                                                Value params);
// "Runtime.evaluate" awaiting promises and returning by value: the value, null
// when there is none; script_failed when the script threw.
boost::asio::awaitable<common::Result<Value>> evaluate(CdpSession& session, std::string expression);

// The next event, queued or read now, without a deadline. A caller may abandon
// the wait (cancel it) at any time without losing a message.
boost::asio::awaitable<common::Result<Event>> next_event(CdpSession& session);

// Sends a close frame, waiting at most the close limit, and releases the
// connection. Never fails.
boost::asio::awaitable<void> close(CdpSession session);

}  // namespace bridge::cdp
