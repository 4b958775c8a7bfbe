// HTTP/1.1 client over plain TCP or verified TLS. Connections are always
// direct (proxy variables are ignored), redirects are never followed (a 3xx
// reply is returned like any other), no User-Agent is sent unless one is set,
// and each request has one deadline that covers connecting, sending and
// reading the reply including its body.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/core/error.hpp"

namespace common::net {

// The message of the error given when a reply body passes its limit (of kind
// ErrorKind::too_large).
inline constexpr std::string_view kHttpBodyTooLarge = "HTTP response body too large";
// The message of the error given when a request runs out of time (of kind
// ErrorKind::timed_out).
inline constexpr std::string_view kHttpTimedOut = "HTTP request timed out";

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;

  // A request whose body is `json_text`, sent as "application/json".
  static HttpRequest json(std::string method, std::string url, std::string json_text);
};

struct HttpResponseHead {
  unsigned status = 0;
  std::string reason;
  std::vector<HttpHeader> headers;  // in the order received

  // The first header of that name (compared without ASCII case), if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse : HttpResponseHead {
  std::string body;
};

// An error naming the status when it is 400-599, success otherwise.
Result<void> check_status(const HttpResponseHead& head);

struct HttpClientOptions {
  // Sent as User-Agent when set; otherwise no User-Agent header at all.
  std::optional<std::string> user_agent;
  // Default time limit of a request; none means no limit of the client's own.
  std::optional<std::chrono::milliseconds> timeout;
};

struct HttpRequestLimits {
  // Overrides the client's time limit for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // Largest accepted body in bytes: exactly this many pass, one more fails
  // with kHttpBodyTooLarge without reading the rest.
  std::optional<std::size_t> body_limit;
};

class HttpExchange;

class HttpClient {
public:
  // Builds the client and its TLS trust store.
  static Result<HttpClient> create(HttpClientOptions options = {});

  // Sends the request and waits for the reply head. The body is read with
  // HttpExchange::read_body, within the same deadline.
  boost::asio::awaitable<Result<HttpExchange>> send(HttpRequest request,
                                                    std::optional<std::chrono::milliseconds> timeout = {});

  // Sends the request and reads the whole reply.
  boost::asio::awaitable<Result<HttpResponse>> fetch(HttpRequest request, HttpRequestLimits limits = {});


  struct State;

private:
  explicit HttpClient(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// A request whose reply head has arrived. Owns the connection; dropping it
// closes the connection.
class HttpExchange {
public:
  HttpExchange(HttpExchange&&) noexcept;
  ~HttpExchange();

  const HttpResponseHead& head() const noexcept;
  unsigned status() const noexcept { return head().status; }

  // Reads the body (once). Fails with kHttpBodyTooLarge past `limit`, with
  // kHttpTimedOut when the request's deadline passes.
  boost::asio::awaitable<Result<std::string>> read_body(std::optional<std::size_t> limit = {});

  struct Impl;
  explicit HttpExchange(std::unique_ptr<Impl> impl);

private:
  std::unique_ptr<Impl> impl_;
};

// Checks a header name (an HTTP token) and value (no control characters
// besides tab, no DEL); the texts never include the value.
Result<void> check_header(std::string_view name, std::string_view value);

}  // namespace common::net
