// WebSocket client (ws and wss) over direct TCP and verified TLS.
//
// The client keeps no idle timer and sends no pings of its own: callers run
// their own keep-alive with ping() and watch last_received(). A ping from the
// peer is answered with a pong at once and is also reported to the reader.
// Every frame received, control frames included, refreshes last_received().
//
// A WebSocket handle may be copied; the copies share one connection, which is
// closed when the last copy is dropped. At most one read and one write may be
// outstanding at a time (a second one fails at once). All calls are made on the
// executor the connection was opened on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/core/error.hpp"
#include "common/net/http.hpp"

namespace common::net {

// Messages of the errors a caller may want to tell apart; a caller tells them
// apart by kind: the read, write and connect timeouts are ErrorKind::timed_out,
// a stream that ended without a close frame ErrorKind::ended, a message over
// max_message ErrorKind::too_large and a cancelled read ErrorKind::aborted.
// A failed connect, a reset or broken connection and the peer's close frame are
// ErrorKind::unreachable; kWsClosed once released by us has no kind.
inline constexpr std::string_view kWsReadTimedOut = "WebSocket read timed out";
inline constexpr std::string_view kWsStreamEnded = "WebSocket stream ended";
inline constexpr std::string_view kWsClosed = "WebSocket connection closed";
inline constexpr std::string_view kWsWriteTimedOut = "WebSocket write timed out";
inline constexpr std::string_view kWsConnectTimedOut = "WebSocket connect timed out";

struct WsConnectOptions {
  // Extra headers of the opening request (for example "authorization").
  std::vector<HttpHeader> headers;
  // Limit for connecting, the TLS handshake and the opening handshake together.
  std::optional<std::chrono::milliseconds> timeout;
  // Largest message accepted; a larger one fails the read and the connection.
  std::size_t max_message = 16 * 1024 * 1024;
  bool no_delay = true;
};

struct WsMessage {
  enum class Kind { text, binary, ping, pong, close };
  Kind kind = Kind::text;
  // The payload of a text, binary, ping or pong; the reason of a close.
  std::string data;
  // The status code of a close frame that carried one.
  std::optional<std::uint16_t> close_code;
};

class WebSocket {
public:
  using Clock = std::chrono::steady_clock;

  // Opens the connection to a ws:// or wss:// URL. Redirects are not
  // followed: any reply other than the upgrade is a failure.
  static boost::asio::awaitable<Result<WebSocket>> connect(std::string_view url, WsConnectOptions options = {});

  // The next message or control frame, waiting at most `timeout` (none: no
  // limit). A timed-out read leaves the connection usable. After a close
  // frame has been reported, reads fail with kWsClosed; when the stream ends
  // without one, with kWsStreamEnded.
  boost::asio::awaitable<Result<WsMessage>> read(std::optional<std::chrono::milliseconds> timeout = {});

  // Each write sends one message or control frame and waits at most `timeout`;
  // a write that runs out of time breaks the connection (kWsWriteTimedOut).
  boost::asio::awaitable<Result<void>> send_text(std::string text, std::optional<std::chrono::milliseconds> timeout = {});
  boost::asio::awaitable<Result<void>> send_binary(std::string bytes,
                                                   std::optional<std::chrono::milliseconds> timeout = {});
  boost::asio::awaitable<Result<void>> ping(std::string payload = {}, std::optional<std::chrono::milliseconds> timeout = {});
  boost::asio::awaitable<Result<void>> pong(std::string payload, std::optional<std::chrono::milliseconds> timeout = {});

  // Sends a close frame (with `code` and `reason` when a code is given, empty
  // otherwise) and waits, within `timeout`, for the peer's close frame. The
  // connection is released afterwards whatever happened.
  boost::asio::awaitable<Result<void>> close(std::optional<std::uint16_t> code = {}, std::string reason = {},
                                             std::optional<std::chrono::milliseconds> timeout = {});

  // The instant the last frame of any kind arrived (the opening time before).
  Clock::time_point last_received() const noexcept;
  // True until the connection failed, was closed or was released.
  bool is_open() const noexcept;

  struct Impl;

private:
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  struct Owner;
  std::shared_ptr<Owner> owner_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace common::net
