// Shared pieces of the network tests: running a test coroutine, a scripted
// HTTP server on 127.0.0.1 (plain or TLS) and the node WebSocket peer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http.hpp>

#include "tests/support/child_service.hpp"
#include "tests/support/run.hpp"

namespace nettest {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

using test_support::run;

// One accepted connection, as a scripted handler sees it.
struct ServerConn {
  virtual ~ServerConn() = default;
  // The next request, or none when the client went away or sent garbage.
  virtual asio::awaitable<std::optional<http::request<http::string_body>>> read_request() = 0;
  // Writes raw bytes; false when the client is gone.
  virtual asio::awaitable<bool> write(std::string raw) = 0;
  // Waits until the client closes the connection.
  virtual asio::awaitable<void> wait_closed() = 0;
};
using Handler = std::function<asio::awaitable<void>(ServerConn&)>;

class TestServer {
public:
  TestServer(asio::io_context& io, Handler handler, std::shared_ptr<asio::ssl::context> tls = nullptr);
  ~TestServer();
  std::uint16_t port() const { return port_; }
  int connections() const { return *connections_; }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;

private:
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<int> connections_ = std::make_shared<int>(0);
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

// A complete HTTP/1.1 reply with a Content-Length.
std::string reply(unsigned status, const std::string& body, const std::string& extra_headers = "");

// The number of file descriptors this process has open.
int open_fds();

// Runs what is left on `io` (at most a few seconds); true when nothing was
// left waiting, so that `io` ran out of work.
bool settles(asio::io_context& io);

// The node WebSocket peer (tests/peer/ws_peer.mjs), started on a free port.
class NodePeer {
public:
  explicit NodePeer(bool tls = false);
  std::uint16_t port() const { return port_; }

private:
  test_support::ChildService peer_;
  std::uint16_t port_ = 0;
};

}  // namespace nettest
