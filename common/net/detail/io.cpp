#include "common/net/detail/io.hpp"

#include <boost/asio/connect.hpp>

namespace common::net::detail {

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
  auto [ec, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
  if (ec) co_return Error("cannot connect to " + where).caused_by(ec.message());
  if (no_delay) {
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  co_return std::move(socket);
}

}  // namespace common::net::detail
