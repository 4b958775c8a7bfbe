#include "bridge/sources/devtools/endpoint.hpp"

#include "common/net/http.hpp"

namespace bridge::devtools {

namespace asio = boost::asio;
using common::Error;
using common::ErrorKind;
using common::Result;

asio::awaitable<Result<std::string>> get(std::uint16_t port, std::string_view path, std::size_t cap,
                                         std::string_view too_large, std::chrono::milliseconds limit) {
  // A client of its own for each read: direct, no redirects, one deadline.
  auto client = common::net::HttpClient::create({std::nullopt, limit});
  if (!client.ok()) co_return std::move(client).error();
  common::net::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  auto exchange = co_await client->send(std::move(request), limit);
  if (!exchange.ok()) co_return std::move(exchange).error();
  ORVELLA_CO_TRY(common::net::check_status(exchange->head()));
  auto body = co_await exchange->read_body(cap);
  if (!body.ok() && body.error().kind() == ErrorKind::too_large)
    co_return Error(ErrorKind::too_large, std::string(too_large));
  co_return body;
}

template <Listing L>
asio::awaitable<Result<std::vector<Target<L>>>> read_list(std::uint16_t port, const Cap& cap,
                                                         std::chrono::milliseconds limit) {
  auto body = co_await get(port, "/json/list", cap.body, cap.too_large, limit);
  if (!body.ok()) co_return std::move(body).error();
  auto list = Target<L>::list_from_json(*body);
  if (list.ok() && list->size() > cap.entries) co_return Error(std::string(cap.too_many));
  co_return list;
}
template asio::awaitable<Result<std::vector<BrowserTarget>>> read_list<Listing::browser>(std::uint16_t, const Cap&,
                                                                                          std::chrono::milliseconds);
template asio::awaitable<Result<std::vector<ApplicationTarget>>> read_list<Listing::application>(
    std::uint16_t, const Cap&, std::chrono::milliseconds);
template asio::awaitable<Result<std::vector<InspectorTarget>>> read_list<Listing::inspector>(
    std::uint16_t, const Cap&, std::chrono::milliseconds);

asio::awaitable<Result<browser::Version>> read_version(std::uint16_t port, std::chrono::milliseconds limit) {
  auto body = co_await get(port, "/json/version", browser_version_cap.body, browser_version_cap.too_large, limit);
  if (!body.ok()) co_return std::move(body).error();
  co_return browser::Version::from_json(*body);
}

}  // namespace bridge::devtools
