#include "common/net/detail/io.hpp"

#include <boost/asio/connect.hpp>
#include <boost/beast/http/error.hpp>

namespace common::net::detail {
namespace {

std::atomic<std::size_t> fault_at{0};
std::atomic<std::size_t> fault_count{0};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class FaultCategory final : public boost::system::error_category {
public:
  const char* name() const noexcept override { return "net.fault"; }
  std::string message(int) const override { return "injected fault"; }
};
#pragma GCC diagnostic pop

}  // namespace

void arm_fault(std::size_t n) {
  fault_count.store(0);
  fault_at.store(n);
  fault_armed.store(n != 0);
}

bool fault_fired() {
  const auto at = fault_at.load();
  return at != 0 && fault_count.load() >= at;
}

const boost::system::error_category& fault_category() {
  static const FaultCategory category;
  return category;
}

boost::system::error_code count_fault_step(FaultStep) {
  const auto at = fault_at.load();
  const auto n = fault_count.fetch_add(1) + 1;
  if (at == 0 || n < at) return {};
  return {1, fault_category()};
}

ErrorKind kind_of_socket_error(const boost::system::error_code& ec) {
  namespace error = asio::error;
  if (ec == error::connection_reset || ec == error::connection_refused || ec == error::connection_aborted ||
      ec == error::broken_pipe || ec == error::network_unreachable || ec == error::host_unreachable ||
      ec == error::network_down || ec == error::network_reset || ec == error::not_connected ||
      ec == error::eof || ec == boost::beast::http::error::end_of_stream)
    return ErrorKind::unreachable;
  return ErrorKind::none;
}

std::string host_port(const std::string& host, std::uint16_t port, bool ipv6) {
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

asio::awaitable<Result<asio::ip::tcp::socket>> connect_tcp(const std::string& host, std::uint16_t port,
                                                           bool no_delay) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code addr_ec;
  const auto addr = asio::ip::make_address(host, addr_ec);
  const bool ipv6 = !addr_ec && addr.is_v6();
  const std::string where = host_port(host, port, ipv6);

  std::vector<asio::ip::tcp::endpoint> endpoints;
  if (!addr_ec) {
    endpoints.emplace_back(addr, port);
  } else {
    asio::ip::tcp::resolver resolver(ex);
    auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
    if (ec) co_return Error("cannot resolve " + where).caused_by(ec.message());
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    if (endpoints.empty()) co_return Error("cannot resolve " + where).caused_by("could not resolve to any address");
  }

  asio::ip::tcp::socket socket(ex);
  auto ec = injected_fault(FaultStep::connect);
  if (!ec) {
    auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
    ec = connect_ec;
  }
  if (ec) co_return Error(ErrorKind::unreachable, "cannot connect to " + where).caused_by(ec.message());
  if (no_delay) {
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  co_return std::move(socket);
}

}  // namespace common::net::detail
