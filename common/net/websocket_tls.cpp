// The WebSocket client over TLS (wss://).
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/net/detail/websocket_stream.hpp"
#include "common/net/tls.hpp"

namespace common::net::detail {

asio::awaitable<Result<std::shared_ptr<WebSocket::Impl>>> open_tls_websocket(asio::ip::tcp::socket socket, Url url,
                                                                             WsConnectOptions options) {
  auto ex = co_await asio::this_coro::executor;
  const std::string host = url.host_for_connect();
  const bool is_ip = url.host_kind() == HostKind::ipv4 || url.host_kind() == HostKind::ipv6;
  auto tls = make_tls_client_context();
  if (!tls.ok()) co_return std::move(tls).error();
  auto impl = std::make_shared<ImplOf<beast::ssl_stream<Stream>>>(ex, Stream(std::move(socket)), **tls);
  auto& ssl = impl->ws.next_layer();
  ORVELLA_CO_TRY(prepare_tls_session(ssl.native_handle(), host, is_ip));
  auto ec = injected_fault(FaultStep::tls_handshake);
  if (!ec) {
    auto [handshake_ec] = co_await ssl.async_handshake(asio::ssl::stream_base::client, use_tuple);
    ec = handshake_ec;
  }
  if (ec) co_return tls_handshake_error(ssl.native_handle(), url.host(), ec.message());
  ORVELLA_CO_TRY(co_await handshake(impl->ws, url, options));
  impl->start_reader();
  co_return std::shared_ptr<WebSocket::Impl>(impl);
}

}  // namespace common::net::detail
