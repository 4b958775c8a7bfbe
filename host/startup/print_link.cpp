#include "host/startup/print_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "common/core/files.hpp"
#include "common/core/paths.hpp"
#include "common/core/text.hpp"
#include "host/startup/identity.hpp"
#include "host/startup/output.hpp"

namespace startup {

namespace asio = boost::asio;
using common::text::trim;

std::optional<std::string> current_os_user() {
  const char* v = std::getenv("USERNAME");
  if (!v || !common::text::is_valid_utf8(v)) v = std::getenv("USER");
  if (!v || !common::text::is_valid_utf8(v) || trim(v).empty()) return std::nullopt;
  return std::string(v);
}

common::Result<links::LinkMode> resolve_link_mode(const std::optional<std::string>& mode,
                                                  const std::optional<std::string>& app) {
  const std::string m = mode ? std::string(trim(*mode)) : std::string();
  const std::string a = app ? std::string(trim(*app)) : std::string();
  const bool mode_given = !m.empty();
  const bool app_given = !a.empty();
  const std::string lowered = common::text::ascii_lower(m);
  if (app_given) {
    if (!mode_given || lowered == "app") return links::LinkMode::app_named(a);
    return common::fail("--app cannot be combined with --mode " + m + " (expected --mode app)");
  }
  if (mode_given) {
    if (lowered == "screen") return links::LinkMode::screen();
    if (lowered == "app") return common::fail("--mode app requires --app <application_keyword>");
    return common::fail("Invalid --mode value: " + m + " (expected 'screen' or 'app')");
  }
  if (app) return common::fail("--app value cannot be empty");
  return links::LinkMode::none();
}

void apply_link_mode(host_files::ConnectionRecord& record, std::string_view fallback_base, const links::LinkMode& mode) {
  std::string_view url = record.url;
  std::string base(url.substr(0, url.find("/#/remote")));
  if (trim(base).empty()) base = std::string(fallback_base);
  if (!record.screen_url)
    record.screen_url = links::invite_link(base, record.device, record.password, links::LinkMode::screen());
  if (mode.kind != links::LinkMode::Kind::None)
    record.url = links::invite_link(base, record.device, record.password, mode);
}

asio::awaitable<int> print_link(const cli::CliArgs& args, const config::HostConfig& config,
                                common::net::HttpClient& client) {
  if (args.user && !identity::is_valid_user_name(*args.user)) {
    write_stderr_line("Invalid --user value: " + *args.user);
    co_return 1;
  }
  auto mode = resolve_link_mode(args.mode, args.app);
  if (!mode.ok()) {
    write_stderr_line(mode.error().message());
    co_return 1;
  }
  std::optional<std::filesystem::path> record_path;
  std::optional<std::string> user;
  if (args.user) {
    user = *args.user;
    if (auto home = common::paths::user_home(*args.user); home.ok())
      record_path = *home / ".qv_tandry" / "connection.json";
  } else {
    user = current_os_user();
    record_path = config::expand_home(config.identity.connection_file);
  }
  const std::string wanted = co_await identity::resolve_host_identity(
      args.personal_device, config, user, std::min<std::uint64_t>(args.timeout, 10), client);
  if (wanted.empty()) {
    if (args.personal_device) co_return 1;
    if (config.identity.cloud_instance_isolation) co_return 4;
  }
  // A wait too long to represent is held at a century.
  const std::uint64_t secs = std::min<std::uint64_t>(args.timeout, 100ull * 365 * 24 * 3600);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  bool other_seen = false;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    std::optional<host_files::ConnectionRecord> found;
    if (record_path) {
      auto text = common::files::read_capped(*record_path, std::size_t{1} << 20);
      if (text.ok() && text->has_value() && common::text::is_valid_utf8(**text)) {
        auto record = host_files::ConnectionRecord::from_json(**text);
        if (record.ok() && !record->url.empty() && !record->device.empty()) {
          if (wanted.empty() || record->instance_id == wanted) found = std::move(record).value();
          else other_seen = true;
        }
      }
    }
    if (found) {
      apply_link_mode(*found, config.signaling.web_invite_base_url, *mode);
      const std::string text = args.json ? host_files::link_record_document(*found) : found->url + "\n";
      if (!args.output) {
        write_stdout(text);
        co_return 0;
      }
      // The link carries the device password.
      co_return write_output(*args.output, text, true) ? 0 : 1;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return other_seen ? 3 : 2;
    timer.expires_after(std::chrono::milliseconds(500));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace startup
