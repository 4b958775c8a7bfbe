// The WebSocket client over plain TCP (ws://).
#include "common/net/detail/websocket_stream.hpp"

namespace common::net::detail {

asio::awaitable<Result<std::shared_ptr<WebSocket::Impl>>> open_plain_websocket(asio::ip::tcp::socket socket, Url url,
                                                                               WsConnectOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<ImplOf<Stream>>(ex, std::move(socket));
  ORVELLA_CO_TRY(co_await handshake(impl->ws, url, options));
  impl->start_reader();
  co_return std::shared_ptr<WebSocket::Impl>(impl);
}

}  // namespace common::net::detail
