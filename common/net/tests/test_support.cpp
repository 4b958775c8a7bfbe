#include "test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <gtest/gtest.h>

#include "test_pki.hpp"

namespace nettest {

namespace beast = boost::beast;
constexpr auto tuple_token = asio::as_tuple(asio::use_awaitable);

void run(asio::io_context& io, std::function<asio::awaitable<void>()> body, std::chrono::seconds limit) {
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    error = e;
    io.stop();
  });
  io.restart();
  io.run_for(limit);
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "test coroutine threw: " << e.what();
    }
  }
  EXPECT_TRUE(done) << "test coroutine did not finish within " << limit.count() << " s";
}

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

NodePeer::NodePeer(bool tls) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> args = {"node", std::string(ORVELLA_NET_PEER_DIR) + "/ws_peer.mjs"};
  if (tls) {
    const auto& pki = TestPki::get();
    args.push_back("--tls");
    args.push_back(pki.cert_file(ServerCert::good));
    args.push_back(pki.key_file(ServerCert::good));
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execvp("node", argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  stdin_fd_ = in[1];
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 15000) == 1) {
    char buf[256];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  const auto pos = line.find("\"port\":");
  if (pos == std::string::npos) throw std::runtime_error("node peer did not start: " + line);
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(pos + 7)));
}

NodePeer::~NodePeer() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

}  // namespace nettest
