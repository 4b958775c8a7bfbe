#include "bridge/link/service_api/exchange.hpp"

#include <fmt/format.h>

#include "common/core/text.hpp"

namespace bridge::service_api {

common::Error connect_error(const common::Error&) { return common::fail(std::string(kConnectFailed)); }
common::Error read_error(const common::Error&) { return common::fail(std::string(kReadFailed)); }
common::Error decode_error(const common::Error&) { return common::fail(std::string(kDecodeFailed)); }

common::Error status_error(unsigned status) {
  std::string_view text = kNotAccepted;
  if (status >= 300 && status <= 399) text = kRedirected;
  else if (status == 401 || status == 403) text = kAuthRefused;
  else if (status == 404 || status == 405) text = kNoDeviceApi;
  else if (status == 429) text = kTooManyRequests;
  else if (status >= 500 && status <= 599) text = kUnavailable;
  return common::fail(fmt::format("{}（HTTP {}）", text, status));
}

bool is_json_content_type(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(c == '\t' || (u >= 32 && u <= 126))) return false;
  }
  const auto semi = value.find(';');
  std::string_view essence = value.substr(0, semi);
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  return common::text::equals_ascii_case_insensitive(essence, "application/json");
}

boost::asio::awaitable<common::Result<DeviceResult>> read_json(ApiClient client, DeviceRequest body) {
  auto request = common::net::HttpRequest::json("POST", client.url, body.serialize());
  request.headers.push_back({"Authorization", "Bearer " + client.secret});
  auto sent = co_await client.client.send(std::move(request));
  if (!sent.ok()) co_return connect_error(sent.error());
  auto& exchange = *sent;
  const unsigned status = exchange.status();
  if (status < 200 || status > 299) co_return status_error(status);
  const auto type = exchange.head().header("content-type");
  if (!type || !is_json_content_type(*type)) co_return common::fail(std::string(kNotJson));
  auto text = co_await exchange.read_body(kReplyLimit);
  if (!text.ok()) {
    if (text.error().kind() == common::ErrorKind::too_large) co_return common::fail(std::string(kTooLarge));
    co_return read_error(text.error());
  }
  auto result = DeviceResult::deserialize(*text);
  if (!result.ok()) co_return decode_error(result.error());
  co_return std::move(*result);
}

}  // namespace bridge::service_api
