// TURN over TCP for an ICE agent that speaks TURN over UDP only (libnice).
//
// Every ICE server URL "turn:<host>[:<port>]?transport=tcp" is replaced by
// "turn:127.0.0.1:<port>", the port of a UDP socket bound on loopback. A relay task carries the
// TURN datagrams the agent sends there over one TCP connection to the real server, and every
// message the server sends back as a datagram to the agent. On TCP the relay uses the stream
// framing of RFC 8656: STUN messages follow one another unchanged, ChannelData messages are padded
// with zero bytes to a multiple of 4.
//
// Both programs use this module; their differences are the Settings:
//   host     PortSplit::first_colon; `warn` writes a warn log event under tandry_host::turn_tcp;
//            `rewrote` writes the info event kRewroteMessage with host, port and local_port.
//   desktop  PortSplit::last_colon; `warn` writes the text and a line break to standard error
//            (write_warning_line); no `rewrote`.
//
// Credentials never pass through this module's callbacks: the user name and credential of a
// bridged server stay in the server entry, unchanged, and nothing here logs them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async/task.hpp"
#include "common/core/error.hpp"

namespace turn {

namespace asio = boost::asio;

inline constexpr std::uint16_t kDefaultPort = 3478;
inline constexpr std::size_t kBufferSize = 65535;        // one datagram, one TCP read
inline constexpr std::size_t kPendingLimit = 0x100000;   // TCP bytes not yet taken as messages
inline constexpr std::chrono::milliseconds kConnectTimeout{5000};
inline constexpr std::uint32_t kMagicCookie = 0x2112A442;

inline constexpr std::string_view kUnavailableWarning = "TURN TCP 中继暂不可用，继续尝试其他候选。";
inline constexpr std::string_view kRewroteMessage = "rewrote TURN TCP URL to a local UDP socket";

// ---- URLs ----

struct Target {
  std::string host;  // an IPv6 address without its brackets
  std::uint16_t port = kDefaultPort;
  friend bool operator==(const Target&, const Target&) = default;
};

// Where a host part without brackets is split into host and port. first_colon: at the first ":",
// so a second colon makes the port invalid and an IPv6 address without brackets is refused.
// last_colon: at the last ":", so "a:b:443" is host "a:b", port 443.
enum class PortSplit { first_colon, last_colon };

// The target of a TURN TCP URL, or nothing when `url` is not one ("turn:" exactly, a non-empty
// host part, then exactly "?transport=tcp"). Pure.
std::optional<Target> parse_tcp_url(std::string_view url, PortSplit split);

// "turn:127.0.0.1:<port>"
std::string local_url(std::uint16_t port);

// ---- Framing ----

// The bytes to write on TCP for one datagram of the ICE agent: a STUN message without what follows
// its announced length, or a ChannelData message padded to 4. Errors (exact texts):
// "TURN datagram is too short", "TURN STUN header is incomplete", "TURN STUN datagram is short",
// "TURN ChannelData datagram is short", "TURN datagram is neither STUN nor ChannelData".
common::Result<std::vector<std::uint8_t>> frame_datagram(std::span<const std::uint8_t> datagram);

enum class Take { need_more, frame, invalid };

// The message at the front of `stream` (bytes read from TCP): `size` bytes of message, `consumed`
// bytes of stream (the message and its padding). Only whole messages, padding included, are taken.
struct FrameSpan {
  Take take = Take::need_more;
  std::size_t size = 0;
  std::size_t consumed = 0;
};
FrameSpan peek_frame(std::span<const std::uint8_t> stream);

struct TakeFrameResult {
  Take take = Take::need_more;
  std::vector<std::uint8_t> frame;  // take == frame: the message without padding
};
// Removes one whole message from the front of `pending`; the rest stays at its front, in order.
TakeFrameResult take_frame(std::vector<std::uint8_t>& pending);

// ---- The one warning ----

// Set by the first relay failure and never reset. One exists per process (process_latch());
// tests make their own.
class WarningLatch {
public:
  // True for the first caller only.
  bool fire() noexcept { return !fired_.exchange(true); }
  bool fired() const noexcept { return fired_.load(); }

private:
  std::atomic<bool> fired_{false};
};
WarningLatch& process_latch();

// The text and a line break on standard error: the desktop program's warning.
void write_warning_line(std::string_view text);

// ---- Relays ----

struct Settings {
  PortSplit port_split = PortSplit::first_colon;
  // Writes kUnavailableWarning; called at most once per latch. Unset: nothing is written.
  std::function<void(std::string_view warning)> warn;
  // Called once per bridged URL with its target and the local port. Unset: nothing.
  std::function<void(const Target& target, std::uint16_t local_port)> rewrote;
  WarningLatch* latch = nullptr;  // nullptr: process_latch()
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::size_t pending_limit = kPendingLimit;  // a test setting: whole messages never come near it
};

// Writes the warning through `settings.warn` unless the latch already fired.
void warn_unavailable_once(const Settings& settings);

// The relay tasks of one peer connection. Dropping the owner (or clear()) aborts every relay: each
// ends at the wait where it stands and closes its UDP socket and TCP connection.
class Relays {
public:
  Relays() = default;
  Relays(Relays&&) noexcept = default;
  Relays& operator=(Relays&&) noexcept = default;

  void add(common::async::ScopedTask<void> relay) { tasks_.push_back(std::move(relay)); }
  std::size_t size() const noexcept { return tasks_.size(); }
  bool empty() const noexcept { return tasks_.empty(); }
  // Relays that have ended by themselves (connection refused, server closed, invalid data).
  std::size_t finished() const;
  void clear() { tasks_.clear(); }
  // Hands the relay tasks to an owner of the caller's (who then decides when they end).
  std::vector<common::async::ScopedTask<void>> release() && { return std::move(tasks_); }

private:
  std::vector<common::async::ScopedTask<void>> tasks_;
};

// The relay task: waits for the first datagram from a loopback sender (that sender is the peer
// from then on; datagrams from any other address are dropped), connects to `server` over TCP
// (settings.connect_timeout, TCP_NODELAY; a failure writes the warning once), then carries
// datagrams both ways until either side fails or ends. It never reconnects and logs nothing else.
asio::awaitable<void> run_relay(asio::ip::udp::socket socket, asio::ip::tcp::endpoint server, Settings settings);

struct StartedRelay {
  std::uint16_t local_port = 0;
  common::async::ScopedTask<void> task;
};

// Resolves the target (the first IPv4 address in the resolver's order, else the first IPv6 one),
// binds a UDP socket on 127.0.0.1 port 0 and starts run_relay on the caller's executor. A failure
// leaves nothing behind.
asio::awaitable<common::Result<StartedRelay>> start_relay(Target target, Settings settings);

// The URL in place of `url`: its local relay's URL when `url` is a TURN TCP URL that could be
// bridged (the relay joins `relays`), else nothing (a bridging failure writes the warning once).
asio::awaitable<std::optional<std::string>> bridge_url(std::string url, const Settings& settings, Relays& relays);

template <class Server>
struct Rewritten {
  std::vector<Server> servers;
  Relays relays;  // in the order the URLs were bridged
};

// Rewrites a list of ICE servers (any type with a `urls` member that is a vector of strings, such
// as rtc::IceServer): each TURN TCP URL in place, in order, one URL at a time; every other URL and
// every other member stay as they are. Never fails.
template <class Server>
asio::awaitable<Rewritten<Server>> rewrite_ice_servers(std::vector<Server> servers, Settings settings) {
  Rewritten<Server> out;
  out.servers = std::move(servers);
  for (auto& server : out.servers) {
    for (auto& url : server.urls) {
      auto bridging = bridge_url(url, settings, out.relays);
      auto replaced = co_await std::move(bridging);
      if (replaced) url = std::move(*replaced);
    }
  }
  co_return out;
}

}  // namespace turn
