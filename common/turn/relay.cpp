// The relay task and the bridging of TURN TCP URLs.
#include "common/turn/turn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/async/select.hpp"
#include "common/async/timer.hpp"

namespace turn {

namespace {

using asio::ip::tcp;
using asio::ip::udp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Agent datagrams to TCP, until a receive, framing or write fails.
asio::awaitable<void> udp_to_tcp(udp::socket& socket, tcp::socket& conn, const udp::endpoint& peer,
                                 std::vector<std::uint8_t>& buffer) {
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, kTuple);
    if (ec) co_return;
    if (from != peer) continue;  // another sender cannot take over the relay
    auto frame = frame_datagram(std::span<const std::uint8_t>(buffer.data(), n));
    if (!frame.ok()) co_return;
    auto [wec, written] = co_await asio::async_write(conn, asio::buffer(*frame), kTuple);
    if (wec) co_return;
  }
}

// Server messages to the agent, until a read or send fails, the server closes, the stream holds
// something that is not a message, or more than `limit` bytes wait unframed.
asio::awaitable<void> tcp_to_udp(tcp::socket& conn, udp::socket& socket, const udp::endpoint& peer,
                                 std::size_t limit) {
  std::vector<std::uint8_t> chunk(kBufferSize, 0);
  std::vector<std::uint8_t> pending;
  for (;;) {
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(chunk), kTuple);
    if (ec || n == 0) co_return;
    pending.insert(pending.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(n));
    if (pending.size() > limit) co_return;
    std::size_t at = 0;
    for (;;) {
      const auto f = peek_frame(std::span<const std::uint8_t>(pending).subspan(at));
      if (f.take == Take::invalid) co_return;
      if (f.take == Take::need_more) break;
      auto [sec, sent] = co_await socket.async_send_to(asio::buffer(pending.data() + at, f.size), peer, kTuple);
      if (sec) co_return;
      at += f.consumed;
    }
    pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(at));
  }
}

}  // namespace

std::size_t Relays::finished() const {
  std::size_t n = 0;
  for (const auto& t : tasks_) n += t.is_finished() ? 1 : 0;
  return n;
}

asio::awaitable<void> run_relay(udp::socket socket, tcp::endpoint server, Settings settings) {
  std::vector<std::uint8_t> buffer(kBufferSize, 0);
  udp::endpoint peer;
  std::size_t first = 0;
  for (;;) {
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), peer, kTuple);
    if (ec) co_return;
    if (peer.address().is_loopback()) {
      first = n;
      break;
    }
  }

  tcp::socket conn(co_await asio::this_coro::executor);
  auto connecting = conn.async_connect(server, kTuple);
  auto connected = co_await common::async::with_timeout(settings.connect_timeout, std::move(connecting));
  if (!connected || std::get<0>(*connected)) {
    warn_unavailable_once(settings);
    co_return;
  }
  boost::system::error_code ec;
  conn.set_option(tcp::no_delay(true), ec);
  if (ec) {
    warn_unavailable_once(settings);
    co_return;
  }

  auto frame = frame_datagram(std::span<const std::uint8_t>(buffer.data(), first));
  if (!frame.ok()) co_return;
  auto [wec, written] = co_await asio::async_write(conn, asio::buffer(*frame), kTuple);
  if (wec) co_return;

  // Either direction ending ends the other; both have ended when the select returns.
  auto up = udp_to_tcp(socket, conn, peer, buffer);
  auto down = tcp_to_udp(conn, socket, peer, settings.pending_limit);
  co_await common::async::select(common::async::Order::random, std::move(up), std::move(down));
}

asio::awaitable<common::Result<StartedRelay>> start_relay(Target target, Settings settings) {
  auto ex = co_await asio::this_coro::executor;
  // The resolver runs getaddrinfo on a thread of its own; a literal needs no lookup. No flags:
  // the order of the answer is the resolver's own.
  tcp::resolver resolver(ex);
  auto resolving = resolver.async_resolve(target.host, std::to_string(target.port),
                                          tcp::resolver::numeric_service, kTuple);
  auto [rec, results] = co_await std::move(resolving);
  if (rec) co_return common::fail("cannot resolve the TURN server").caused_by(rec.message());
  std::optional<tcp::endpoint> server;
  for (const auto& r : results)
    if (r.endpoint().address().is_v4()) {
      server = r.endpoint();
      break;
    }
  if (!server)
    for (const auto& r : results)
      if (r.endpoint().address().is_v6()) {
        server = r.endpoint();
        break;
      }
  if (!server) co_return common::fail("the TURN server has no address");

  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (ec) co_return common::fail("cannot bind the local TURN socket").caused_by(ec.message());
  const auto local = socket.local_endpoint(ec);
  if (ec) co_return common::fail("cannot read the local TURN socket's port").caused_by(ec.message());

  StartedRelay started;
  started.local_port = local.port();
  started.task = common::async::spawn_scoped(ex, run_relay(std::move(socket), *server, std::move(settings)), "turn relay");
  co_return started;
}

asio::awaitable<std::optional<std::string>> bridge_url(std::string url, const Settings& settings, Relays& relays) {
  auto target = parse_tcp_url(url, settings.port_split);
  if (!target) co_return std::nullopt;
  auto starting = start_relay(*target, settings);
  auto started = co_await std::move(starting);
  if (!started.ok()) {
    warn_unavailable_once(settings);
    co_return std::nullopt;
  }
  if (settings.rewrote) settings.rewrote(*target, started->local_port);
  relays.add(std::move(started->task));
  co_return local_url(started->local_port);
}

}  // namespace turn
