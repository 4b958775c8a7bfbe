#include "bridge/link/agent/grant.hpp"

#include <chrono>

#include "bridge/link/service_api/exchange.hpp"
#include "common/net/http.hpp"
#include "common/net/url.hpp"

namespace bridge::agent {

boost::asio::awaitable<common::Result<Grant>> fetch_grant(const identity::Identity& identity) {
  common::net::HttpClientOptions options;
  options.timeout = std::chrono::seconds(15);
  auto client = common::net::HttpClient::create(options);
  if (!client.ok()) co_return std::move(client).error();
  auto request =
      common::net::HttpRequest::json("POST", identity.server + std::string(kGatewayPath), grant_request_body(identity.id));
  request.headers.push_back({"Authorization", "Bearer " + identity.secret.reveal()});
  auto sent = co_await client->send(std::move(request));
  if (!sent.ok()) co_return std::move(sent).error();
  if (sent->status() < 200 || sent->status() > 299) co_return common::fail(std::string(kGrantRefused));
  auto body = co_await sent->read_body(service_api::kReplyLimit);
  if (!body.ok()) co_return std::move(body).error();
  auto grant = Grant::deserialize(*body);
  if (!grant.ok()) co_return std::move(grant).error();
  auto url = common::net::Url::parse(grant->url);
  if (!url.ok()) co_return std::move(url).error();
  if (url->scheme() != "wss") co_return common::fail(std::string(kNeedsWss));
  co_return std::move(*grant);
}

}  // namespace bridge::agent
