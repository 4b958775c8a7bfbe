#include "test_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <gtest/gtest.h>

#include <filesystem>

#include "test_pki.hpp"

namespace nettest {

namespace beast = boost::beast;
constexpr auto tuple_token = asio::as_tuple(asio::use_awaitable);

namespace {

template <class Stream>
struct ConnOf final : ServerConn {
  explicit ConnOf(Stream s) : stream(std::move(s)) {}
  asio::awaitable<std::optional<http::request<http::string_body>>> read_request() override {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, tuple_token);
    if (ec) co_return std::nullopt;
    co_return req;
  }
  asio::awaitable<bool> write(std::string raw) override {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(raw), tuple_token);
    co_return !ec;
  }
  asio::awaitable<void> wait_closed() override {
    char sink[4096];
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), tuple_token);
      if (ec) co_return;
    }
  }
  Stream stream;
  beast::flat_buffer buffer;
};

asio::awaitable<void> serve(asio::ip::tcp::socket socket, Handler handler,
                            std::shared_ptr<asio::ssl::context> tls) {
  if (tls) {
    ConnOf<beast::ssl_stream<asio::ip::tcp::socket>> conn(beast::ssl_stream<asio::ip::tcp::socket>(std::move(socket), *tls));
    auto [ec] = co_await conn.stream.async_handshake(asio::ssl::stream_base::server, tuple_token);
    if (ec) co_return;
    co_await handler(conn);
  } else {
    ConnOf<asio::ip::tcp::socket> conn(std::move(socket));
    co_await handler(conn);
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, Handler handler,
                                  std::shared_ptr<asio::ssl::context> tls, std::shared_ptr<int> count) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(tuple_token);
    if (ec) co_return;
    ++*count;
    asio::co_spawn(acceptor->get_executor(), serve(std::move(socket), handler, tls), asio::detached);
  }
}

}  // namespace

TestServer::TestServer(asio::io_context& io, Handler handler, std::shared_ptr<asio::ssl::context> tls)
    : acceptor_(std::make_shared<asio::ip::tcp::acceptor>(
          io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))),
      tls_(tls != nullptr) {
  port_ = acceptor_->local_endpoint().port();
  asio::co_spawn(io, accept_loop(acceptor_, std::move(handler), std::move(tls), connections_), asio::detached);
}

TestServer::~TestServer() {
  boost::system::error_code ignored;
  acceptor_->close(ignored);
}

std::string TestServer::url(const std::string& path, const std::string& host) const {
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
}

std::string reply(unsigned status, const std::string& body, const std::string& extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + extra_headers + "\r\n" + body;
}

int open_fds() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

bool settles(asio::io_context& io) {
  io.restart();
  io.run_for(std::chrono::seconds(5));
  return io.stopped();
}

namespace {

std::vector<std::string> peer_command(bool tls) {
  std::vector<std::string> args = {"node", std::string(ORVELLA_NET_PEER_DIR) + "/ws_peer.mjs"};
  if (tls) {
    const auto& pki = TestPki::get();
    args.push_back("--tls");
    args.push_back(pki.cert_file(ServerCert::good));
    args.push_back(pki.key_file(ServerCert::good));
  }
  return args;
}

}  // namespace

NodePeer::NodePeer(bool tls) : peer_(test_support::start_service({.argv = peer_command(tls)})) {
  const auto port = peer_.port();
  if (!port) throw std::runtime_error("node peer did not start: " + peer_.first_line());
  port_ = *port;
}

}  // namespace nettest
