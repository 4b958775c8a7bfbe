#include "common/net/http.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "common/net/detail/io.hpp"
#include "common/net/tls.hpp"
#include "common/net/url.hpp"

namespace common::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using detail::use_tuple;

struct HttpClient::State {
  HttpClientOptions options;
  std::shared_ptr<asio::ssl::context> tls;
};

namespace {

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

using Parser = http::response_parser<http::string_body>;
using Stream = detail::FaultStream<beast::tcp_stream>;

// One connection, plain or TLS, seen through the operations an exchange needs.
struct Conn {
  virtual ~Conn() = default;
  virtual asio::awaitable<beast::error_code> write(http::request<http::string_body>& req) = 0;
  virtual asio::awaitable<beast::error_code> read_header(beast::flat_buffer& buf, Parser& p) = 0;
  virtual asio::awaitable<beast::error_code> read_body(beast::flat_buffer& buf, Parser& p) = 0;
  // Closes the socket so that any pending operation completes at once.
  virtual void close() = 0;
};

template <class Stream>
struct ConnOf final : Conn {
  template <class... Args>
  explicit ConnOf(Args&&... args) : stream(std::forward<Args>(args)...) {}
  asio::awaitable<beast::error_code> write(http::request<http::string_body>& req) override {
    auto [ec, n] = co_await http::async_write(stream, req, use_tuple);
    co_return ec;
  }
  asio::awaitable<beast::error_code> read_header(beast::flat_buffer& buf, Parser& p) override {
    auto [ec, n] = co_await http::async_read_header(stream, buf, p, use_tuple);
    co_return ec;
  }
  asio::awaitable<beast::error_code> read_body(beast::flat_buffer& buf, Parser& p) override {
    auto [ec, n] = co_await http::async_read(stream, buf, p, use_tuple);
    co_return ec;
  }
  void close() override {
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().close(ignored);
  }
  Stream stream;
};

}  // namespace

struct HttpExchange::Impl {
  // Closes the connection when the deadline passes, so that no wait can
  // outlive it even where a cancellation would arrive between two steps.
  void arm(asio::any_io_executor ex) {
    if (!deadline) return;
    guard.emplace(ex, *deadline);
    guard->async_wait([weak = std::weak_ptr<Conn>(conn)](const beast::error_code& ec) {
      if (ec) return;
      if (auto c = weak.lock()) c->close();
    });
  }
  std::shared_ptr<Conn> conn;
  std::optional<asio::steady_timer> guard;
  beast::flat_buffer buffer;
  Parser parser;
  HttpResponseHead head;
  detail::Deadline deadline;
  bool body_taken = false;
};

HttpExchange::HttpExchange(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpExchange::HttpExchange(HttpExchange&&) noexcept = default;
HttpExchange::~HttpExchange() = default;

const HttpResponseHead& HttpExchange::head() const noexcept { return impl_->head; }

HttpRequest HttpRequest::json(std::string method, std::string url, std::string json_text) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(json_text);
  return r;
}

std::optional<std::string_view> HttpResponseHead::header(std::string_view name) const {
  for (const auto& h : headers)
    if (ieq(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

Result<void> check_status(const HttpResponseHead& head) {
  if (head.status < 400 || head.status > 599) return ok();
  std::string text = head.status < 500 ? "HTTP status client error (" : "HTTP status server error (";
  text += std::to_string(head.status);
  if (!head.reason.empty()) text += " " + head.reason;
  text += ")";
  return Error(std::move(text));
}

Result<void> check_header(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char))
    return Error("invalid HTTP header name");
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return Error("invalid value for HTTP header " + std::string(name));
  }
  return ok();
}

Result<HttpClient> HttpClient::create(HttpClientOptions options) {
  if (options.user_agent) ORVELLA_TRY(check_header("User-Agent", *options.user_agent));
  auto tls = make_tls_client_context();
  if (!tls.ok()) return std::move(tls).error();
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  state->tls = std::move(*tls);
  return HttpClient(std::move(state));
}


namespace {

asio::awaitable<Result<HttpExchange>> send_now(std::shared_ptr<const HttpClient::State> state, HttpRequest request,
                                               detail::Deadline deadline) {
  auto url = Url::parse(request.url);
  if (!url.ok()) co_return std::move(url).error().context("invalid request URL");
  const bool tls = url->scheme() == "https";
  if (!tls && url->scheme() != "http") co_return Error("unsupported URL scheme for HTTP: " + url->scheme());
  if (request.method.empty() || !std::all_of(request.method.begin(), request.method.end(), is_token_char))
    co_return Error("invalid HTTP method");
  for (const auto& h : request.headers) ORVELLA_CO_TRY(check_header(h.name, h.value));

  http::request<http::string_body> req;
  req.method_string(request.method);
  req.target(url->request_target());
  req.version(11);
  req.set(http::field::host, url->host() + (url->port() ? ":" + std::to_string(*url->port()) : ""));
  if (state->options.user_agent) req.set(http::field::user_agent, *state->options.user_agent);
  for (const auto& h : request.headers) req.insert(h.name, h.value);
  const bool head_request = ieq(request.method, "HEAD");
  if (!request.body.empty() || ieq(request.method, "POST") || ieq(request.method, "PUT") ||
      ieq(request.method, "PATCH")) {
    req.body() = std::move(request.body);
    req.prepare_payload();
  }

  const std::string host = url->host_for_connect();
  const bool is_ip = url->host_kind() == HostKind::ipv4 || url->host_kind() == HostKind::ipv6;
  const std::uint16_t port = *url->port_or_default();
  auto socket = co_await detail::connect_tcp(host, port, true);
  if (!socket.ok()) co_return std::move(socket).error();

  auto impl = std::make_unique<HttpExchange::Impl>();
  impl->deadline = deadline;
  // Limits are applied when the body is read; the head is bounded here.
  impl->parser.header_limit(64 * 1024);
  impl->parser.body_limit(boost::none);
  if (head_request) impl->parser.skip(true);

  if (tls) {
    auto conn = std::make_shared<ConnOf<beast::ssl_stream<Stream>>>(Stream(std::move(*socket)), *state->tls);
    impl->conn = conn;
    impl->arm(co_await asio::this_coro::executor);
    ORVELLA_CO_TRY(prepare_tls_session(conn->stream.native_handle(), host, is_ip));
    auto ec = detail::injected_fault(detail::FaultStep::tls_handshake);
    if (!ec) {
      auto [handshake_ec] = co_await conn->stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
      ec = handshake_ec;
    }
    if (ec) co_return tls_handshake_error(conn->stream.native_handle(), url->host(), ec.message());
  } else {
    impl->conn = std::make_shared<ConnOf<Stream>>(std::move(*socket));
    impl->arm(co_await asio::this_coro::executor);
  }

  if (auto ec = co_await impl->conn->write(req))
    co_return Error(detail::kind_of_socket_error(ec), "HTTP request send failed").caused_by(ec.message());
  if (auto ec = co_await impl->conn->read_header(impl->buffer, impl->parser))
    co_return Error(detail::kind_of_socket_error(ec), "HTTP reply head read failed").caused_by(ec.message());

  const auto& msg = impl->parser.get();
  impl->head.status = msg.result_int();
  impl->head.reason = std::string(msg.reason());
  for (const auto& field : msg)
    impl->head.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  co_return HttpExchange(std::move(impl));
}

asio::awaitable<Result<std::string>> read_body_now(HttpExchange::Impl* impl, std::optional<std::size_t> limit) {
  auto& p = impl->parser;
  if (!p.is_done()) {
    if (limit) {
      // A declared length over the limit is refused before anything is read.
      if (auto declared = p.content_length(); declared && *declared > *limit)
        co_return Error(ErrorKind::too_large, std::string(kHttpBodyTooLarge))
            .caused_by("limit " + std::to_string(*limit) + " bytes");
      p.body_limit(static_cast<std::uint64_t>(*limit));
    }
    if (auto ec = co_await impl->conn->read_body(impl->buffer, p)) {
      if (ec == http::error::body_limit)
        co_return Error(ErrorKind::too_large, std::string(kHttpBodyTooLarge))
            .caused_by("limit " + std::to_string(*limit) + " bytes");
      co_return Error(detail::kind_of_socket_error(ec), "HTTP reply body read failed").caused_by(ec.message());
    }
  }
  co_return std::move(p.get().body());
}

}  // namespace

asio::awaitable<Result<std::string>> HttpExchange::read_body(std::optional<std::size_t> limit) {
  if (impl_->body_taken) co_return Error("HTTP reply body already read");
  impl_->body_taken = true;
  co_return co_await detail::with_deadline(read_body_now(impl_.get(), limit), impl_->deadline,
                                           Error(ErrorKind::timed_out, std::string(kHttpTimedOut)));
}

asio::awaitable<Result<HttpExchange>> HttpClient::send(HttpRequest request,
                                                       std::optional<std::chrono::milliseconds> timeout) {
  auto deadline = detail::deadline_after(timeout ? timeout : state_->options.timeout);
  co_return co_await detail::with_deadline(send_now(state_, std::move(request), deadline), deadline,
                                           Error(ErrorKind::timed_out, std::string(kHttpTimedOut)));
}

asio::awaitable<Result<HttpResponse>> HttpClient::fetch(HttpRequest request, HttpRequestLimits limits) {
  auto exchange = co_await send(std::move(request), limits.timeout ? limits.timeout : state_->options.timeout);
  if (!exchange.ok()) co_return std::move(exchange).error();
  auto body = co_await exchange->read_body(limits.body_limit);
  if (!body.ok()) co_return std::move(body).error();
  HttpResponse response;
  static_cast<HttpResponseHead&>(response) = exchange->head();
  response.body = std::move(*body);
  co_return response;
}

}  // namespace common::net
