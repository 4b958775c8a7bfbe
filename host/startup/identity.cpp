#include "host/startup/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <cerrno>
#include <cstdlib>

#include "common/core/files.hpp"
#include "common/core/text.hpp"
#include "common/core/time.hpp"
#include "host/formats/service_api.hpp"
#include "host/formats/links.hpp"
#include "common/core/log.hpp"

namespace identity {
namespace {

namespace asio = boost::asio;
using common::text::trim;

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >> 5 == 0x6) return 2;
  if (lead >> 4 == 0xE) return 3;
  return 4;
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string strip_slash(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

std::string url_note(const std::string& url) { return " for url (" + url + ")"; }

asio::awaitable<common::Result<common::net::HttpResponse>> post(common::net::HttpClient& client,
                                                               const std::string& url,
                                                               std::optional<std::string> json_body) {
  common::net::HttpRequest request;
  if (json_body) request = common::net::HttpRequest::json("POST", url, std::move(*json_body));
  else {
    request.method = "POST";
    request.url = url;
  }
  const common::net::HttpRequestLimits limits{kServiceRequestTimeout, std::size_t{1} << 20};
  auto reply = co_await client.fetch(std::move(request), limits);
  if (!reply.ok()) co_return std::move(reply).error().context("error sending request" + url_note(url));
  co_return reply;
}

}  // namespace

std::string normalize_os_user(std::string_view user) {
  std::string_view t = trim(user);
  if (t.empty()) return {};
  if (auto sep = t.find_last_of("\\/"); sep != std::string_view::npos) t = t.substr(sep + 1);
  const std::string clean = common::text::decode_utf8_lossy(trim(t));
  std::string out;
  for (std::size_t i = 0; i < clean.size() && out.size() < 64;) {
    const unsigned char c = static_cast<unsigned char>(clean[i]);
    const std::size_t len = std::min(utf8_length(c), clean.size() - i);
    if (len == 1 && (is_ascii_alnum(static_cast<char>(c)) || c == '.' || c == '_' || c == '-'))
      out += static_cast<char>(c);
    else
      out += '_';
    i += len;
  }
  std::size_t b = 0, e = out.size();
  while (b < e && !is_ascii_alnum(out[b])) ++b;
  while (e > b && !is_ascii_alnum(out[e - 1])) --e;
  return out.substr(b, e - b);
}

bool is_valid_user_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || !is_ascii_alnum(name[0])) return false;
  for (char c : name)
    if (!(is_ascii_alnum(c) || c == '-' || c == '.' || c == '_')) return false;
  return true;
}

std::string personal_identity(const std::optional<std::string>& user) {
  if (!user) return {};
  const std::string n = normalize_os_user(*user);
  return n.empty() ? std::string() : "personal_" + n;
}

std::string cloud_identity(std::string_view instance_id, const std::optional<std::string>& user) {
  const std::string_view id = trim(instance_id);
  if (id.empty()) return {};
  if (user) {
    const std::string n = normalize_os_user(*user);
    if (!n.empty()) return std::string(id) + "_" + n;
  }
  return std::string(id);
}

std::string identity_key(bool personal_device, bool cloud_instance_isolation, std::string_view instance_id,
                         const std::optional<std::string>& user) {
  if (personal_device) return personal_identity(user);
  if (cloud_instance_isolation) return cloud_identity(instance_id, user);
  return {};
}

bool identity_changed(std::string_view saved, std::string_view current) {
  const std::string_view c = trim(current);
  if (c.empty()) return false;
  return trim(saved) != c;
}

asio::awaitable<std::string> resolve_host_identity(bool personal_device, const config::HostConfig& config,
                                                   std::optional<std::string> user, std::uint64_t limit_secs,
                                                   common::net::HttpClient& client) {
  const bool isolation = config.identity.cloud_instance_isolation;
  std::string instance_id;
  if (!personal_device && isolation) {
    const char* env = std::getenv("QV_TANDRY_INSTANCE_ID");
    if (env && common::text::is_valid_utf8(env) && !trim(env).empty()) {
      instance_id = std::string(trim(env));
    } else {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::min<std::uint64_t>(limit_secs, 60));
      const std::string url = strip_slash(config.identity.metadata_base_url) + "/latest/meta-data/instance-id";
      auto& http = client;
      for (;;) {
        common::net::HttpRequest request;
        request.url = url;
        auto exchange = co_await http.send(std::move(request), std::chrono::milliseconds(2000));
        if (!exchange.ok() || exchange->status() < 200 || exchange->status() > 299) break;
        auto body = co_await exchange->read_body(std::size_t{64} * 1024);
        if (body.ok()) {
          const std::string text = common::text::decode_utf8_lossy(*body);
          const std::string_view id = trim(text);
          if (!id.empty() && id.size() <= 128) {
            instance_id = std::string(id);
            break;
          }
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(1));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
  }
  co_return identity_key(personal_device, isolation, instance_id, user);
}

common::Result<void> write_credential_state(const std::filesystem::path& path,
                                            const host_files::HostCredentialState& state) {
  return host_files::write_credential_state(path, state);
}

common::Result<void> write_connection_record(const std::filesystem::path& path,
                                             const host_files::ConnectionRecord& record) {
  return host_files::write_connection_record(path, record);
}

asio::awaitable<common::Result<Credentials>> obtain_credentials(const config::HostConfig& config,
                                                               common::net::HttpClient& client,
                                                               std::string host_identity, bool reset) {
  const std::filesystem::path state_path = config::expand_home(config.identity.state_file);
  std::optional<host_files::HostCredentialState> saved;
  if (!reset) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(state_path, ec)) {
      auto text = common::files::read_capped(state_path, std::size_t{1} << 20);
      if (!text.ok()) co_return std::move(text).error();
      if (text->has_value()) {
        if (!common::text::is_valid_utf8(**text)) co_return common::fail("stream did not contain valid UTF-8");
        auto parsed = host_files::HostCredentialState::from_json(**text);
        if (!parsed.ok()) co_return std::move(parsed).error();
        saved = std::move(parsed).value();
      }
    }
  }
  if (saved && identity_changed(saved->desk_user_instance_id, host_identity)) {
    common::log::warn(common::log::kIdentity, "Cloud instance or OS user identity changed; discarding cached device credentials",
                   {{"cached_id", saved->desk_user_instance_id}, {"current_id", host_identity}});
    saved.reset();
  }

  const std::string base = strip_slash(config.signaling.api_base_url);
  Credentials out;
  if (saved) {
    if (saved->desk_user_uuid.empty() || saved->desk_user_password.empty())
      co_return common::fail("Invalid saved Tandry credentials; explicit reset required");
    const std::string url = base + "/desk_user/login";
    // The body is built before the await: GCC 12 mishandles temporaries inside co_await expressions.
    const service_api::DeskUserCredentials proof{saved->desk_user_uuid, saved->desk_user_password};
    std::optional<std::string> body = service_api::DeskUserCredentials::serialize(proof);
    auto reply = co_await post(client, url, std::move(body));
    if (!reply.ok()) co_return std::move(reply).error();
    if (auto status = common::net::check_status(*reply); !status.ok())
      co_return common::fail(status.error().message() + url_note(url));
    // Only a success status proves the credentials.
    if (reply->status < 200 || reply->status > 299)
      co_return common::fail("unexpected HTTP status (" + std::to_string(reply->status) +
                             (reply->reason.empty() ? "" : " " + reply->reason) + ")" + url_note(url));
    out.desk_user_uuid = saved->desk_user_uuid;
    out.desk_user_password = saved->desk_user_password;
  } else {
    const std::string url = base + "/desk_user/create";
    std::optional<std::string> no_body;
    auto reply = co_await post(client, url, std::move(no_body));
    if (!reply.ok()) co_return std::move(reply).error();
    if (auto status = common::net::check_status(*reply); !status.ok())
      co_return common::fail(status.error().message() + url_note(url));
    auto parsed = service_api::ApiResponse<service_api::DeskUserCredentials>::from_json(reply->body);
    if (!parsed.ok()) co_return common::fail("error decoding response body").caused_by(parsed.error().chain());
    // An empty password could never be used to log in at the next start.
    if (parsed->code != 200 || parsed->data.uuid.empty() || parsed->data.password.empty())
      co_return common::fail("创建设备凭证失败: " + parsed->message);
    out.desk_user_uuid = parsed->data.uuid;
    out.desk_user_password = parsed->data.password;
  }

  const host_files::HostCredentialState state{out.desk_user_uuid, out.desk_user_password, host_identity};
  ORVELLA_CO_TRY(identity::write_credential_state(state_path, state));

  const std::string& invite = config.signaling.web_invite_base_url;
  out.record.instance_id = host_identity;
  out.record.device = out.desk_user_uuid;
  out.record.password = out.desk_user_password;
  out.record.url = links::base_invite_link(invite, out.desk_user_uuid, out.desk_user_password);
  out.record.screen_url = links::invite_link(invite, out.desk_user_uuid, out.desk_user_password, links::LinkMode::screen());
  out.record.updated_at = common::time::rfc3339_utc(common::time::now());
  ORVELLA_CO_TRY(identity::write_connection_record(config::expand_home(config.identity.connection_file), out.record));
  co_return out;
}

}  // namespace identity
