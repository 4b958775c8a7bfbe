#include "host/startup/host_main.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <qrencode.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/core/files.hpp"
#include "common/core/paths.hpp"
#include "common/core/text.hpp"
#include "host/signaling_entry.hpp"
#include "host/startup/identity.hpp"
#include "host/startup/log.hpp"
#include "platform/capture_sources.hpp"

namespace host_main {
namespace {

namespace asio = boost::asio;
using common::text::trim;

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void write_stderr_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string pad(std::string_view value, std::size_t width) {
  std::string out(value);
  const std::size_t n = common::text::scalar_count(value);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

bool write_output(const std::filesystem::path& path, std::string_view text, bool private_file) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);  // the write decides
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, private_file ? 0600 : 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = !private_file || ::fchmod(fd, 0600) == 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  return ok;
}

// ---- window list ----

std::string window_table(std::span<const host_files::AppWindowListEntry> entries) {
  std::string out = pad("INDEX", 6) + " " + pad("PID", 8) + " " + pad("HWND", 12) + " " + pad("SIZE", 12) + " " +
                    pad("APP", 24) + " TITLE";
  std::size_t index = 0;
  for (const auto& e : entries) {
    ++index;
    const std::string pid = e.pid ? std::to_string(*e.pid) : "-";
    const std::string size =
        e.bounds ? std::to_string(e.bounds->width) + "x" + std::to_string(e.bounds->height) : "-";
    const std::string app = trim(e.app_name).empty() ? "-" : e.app_name;
    out += "\n" + pad(std::to_string(index), 6) + " " + pad(pid, 8) + " " + pad(std::to_string(e.hwnd), 12) + " " +
           pad(size, 12) + " " + pad(app, 24) + " " + e.title;
  }
  return out;
}

int list_apps(tandry_platform::Desktop& desktop, bool json, const std::optional<std::filesystem::path>& output,
              bool print_link_given, const std::optional<std::string>& mode, const std::optional<std::string>& app) {
  if (print_link_given) {
    write_stderr_line("--list-apps cannot be combined with --print-link");
    return 1;
  }
  if (mode || app) {
    write_stderr_line("--list-apps cannot be combined with --mode or --app");
    return 1;
  }
  std::vector<host_files::AppWindowListEntry> entries;
  for (auto& source : tandry_platform::list_capture_sources(desktop)) {
    if (source.is_screen) continue;
    host_files::AppWindowListEntry e;
    e.id = source.id;
    e.hwnd = source.hwnd;
    e.pid = source.pid;
    e.app_name = source.app_name.value_or("");
    e.title = source.name;
    if (source.bounds)
      e.bounds = host_files::WindowBounds{source.bounds->x, source.bounds->y, source.bounds->width, source.bounds->height};
    entries.push_back(std::move(e));
  }
  std::string text;
  if (json) text = host_files::window_list_document(entries);
  else text = (entries.empty() ? std::string("No visible application windows detected.") : window_table(entries)) + "\n";
  if (!output) {
    write_stdout(text);
    return 0;
  }
  return write_output(*output, text, false) ? 0 : 1;
}

// ---- link printing ----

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

// ---- banner ----

std::optional<std::string> qr_blocks(std::string_view text) {
  const std::string owned(text);
  QRcode* code = QRcode_encodeString(owned.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!code) return std::nullopt;
  const int n = code->width;
  const int m = n + 8;
  auto filled = [&](int r, int c) {
    if (r < 4 || c < 4 || r >= n + 4 || c >= n + 4) return true;  // quiet zone
    return (code->data[(r - 4) * n + (c - 4)] & 1) == 0;          // light module
  };
  std::string out;
  for (int r = 0; r < m; r += 2) {
    if (r) out += '\n';
    for (int c = 0; c < m; ++c) {
      const bool up = filled(r, c);
      const bool down = r + 1 < m && filled(r + 1, c);
      out += up && down ? "█" : up ? "▀" : down ? "▄" : " ";
    }
  }
  QRcode_free(code);
  return out;
}

std::string banner(const host_files::ConnectionRecord& record) {
  const std::string rule(64, '='), thin(64, '-');
  std::string out = rule + "\n";
  out += "  QvTandry headless host (Boost.Asio runtime, OpenSSL TLS)\n";
  out += rule + "\n";
  out += "  Device Code : " + record.device + "\n";
  out += "  Password    : " + record.password + "\n";
  if (!record.instance_id.empty()) out += "  Instance ID : " + record.instance_id + "\n";
  out += "  Invite URL  : " + record.url + "\n";
  if (record.screen_url) out += "  Screen URL  : " + *record.screen_url + "\n";
  out += thin + "\n";
  if (auto qr = qr_blocks(record.url)) out += *qr + "\n" + thin + "\n";
  return out;
}

void print_banner(const host_files::ConnectionRecord& record) { write_stdout(banner(record)); }

// ---- stdin watchdog ----

void watch_stdin() {
  char byte;
  for (;;) {
    const ssize_t n = ::read(0, &byte, 1);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    std::fflush(stdout);
    ::_exit(0);
  }
}

common::Result<void> spawn_stdin_watchdog() {
  try {
    std::thread t([] {
      // Thread names are limited to 15 bytes.
      ::pthread_setname_np(::pthread_self(), std::string("bridge-stdin-watchdog").substr(0, 15).c_str());
      watch_stdin();
    });
    t.detach();
  } catch (const std::system_error& e) {
    return common::os_error(e.code().value());
  }
  return common::ok();
}

// ---- main routine ----

asio::awaitable<common::Result<std::optional<int>>> run(cli::CliArgs args) {
  if (args.accessibility_status || args.request_accessibility)
    co_return common::fail("Accessibility permission checks are only supported on macOS");
  if (args.list_apps) {
    auto desktop = tandry_platform::system_desktop();
    co_return std::optional<int>(list_apps(*desktop, args.json, args.output, args.print_link, args.mode, args.app));
  }
  auto loaded = config::HostConfig::load(args.config);
  if (!loaded.ok()) co_return std::move(loaded).error();
  const config::HostConfig cfg = std::move(loaded).value();
  auto made = common::net::HttpClient::create();
  if (!made.ok()) co_return std::move(made).error();
  common::net::HttpClient client = std::move(made).value();
  if (args.print_link) co_return std::optional<int>(co_await print_link(args, cfg, client));

  if (args.exit_on_stdin_close) ORVELLA_CO_TRY(spawn_stdin_watchdog());
  const char* filter = std::getenv("TANDRY_LOG");
  host_log::init(filter ? std::optional<std::string>(filter) : std::nullopt, env_text("NO_COLOR").empty());
  host_log::info(host_log::kHost, "Starting QvTandry headless host", {{"version", cli::kVersion}});

  const auto user = current_os_user();
  const std::string host_identity = co_await identity::resolve_host_identity(
      args.personal_device, cfg, user, cfg.identity.metadata_timeout_secs, client);
  if (host_identity.empty() && (args.personal_device || cfg.identity.cloud_instance_isolation))
    co_return common::fail("Cannot create a connection record without a host identity");

  auto credentials = co_await identity::obtain_credentials(cfg, client, host_identity, args.reset_credentials);
  if (!credentials.ok()) co_return std::move(credentials).error();
  print_banner(credentials->record);

  ORVELLA_CO_TRY(co_await host_signaling::run(cfg, credentials->desk_user_uuid, credentials->desk_user_password));
  co_return std::optional<int>();
}

}  // namespace host_main
