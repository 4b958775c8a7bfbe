#include "bridge/sources/host_sidecar.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <map>

#include "bridge/sources/query_runner.hpp"
#include "common/async/timer.hpp"
#include "common/core/paths.hpp"
#include "common/core/text.hpp"
#include "common/process/run.hpp"

namespace bridge::tandry {

namespace fs = std::filesystem;
using common::fail;
using common::Result;

namespace {

Result<std::uint64_t> read_unsigned(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size())
    return fail("invalid digit found in string");
  if (ec == std::errc::result_out_of_range) return fail("number too large to fit in target type");
  return value;
}

// The pairs after the first "?" of a link's fragment; none without a "?".
std::optional<common::net::FormPairs> fragment_pairs(const common::net::Url& url) {
  const std::string fragment = url.fragment().value_or("");
  const auto q = fragment.find('?');
  if (q == std::string::npos) return std::nullopt;
  return common::net::form_decode(std::string_view(fragment).substr(q + 1));
}

void host_environment(common::process::Command& command, const HostLink& link, const common::net::Url& origin) {
  if (!link.personal_device) command.env_remove.emplace_back("QV_TANDRY_INSTANCE_ID");
  set_host_env(command, origin);
}

}  // namespace

SidecarSettings& sidecar_settings() {
  static SidecarSettings settings;
  return settings;
}

HostLink::HostLink(fs::path host_program_, fs::path working_folder_, fs::path record_path_, bool personal)
    : host_program(std::move(host_program_)),
      working_folder(std::move(working_folder_)),
      record_path(std::move(record_path_)),
      personal_device(personal) {}

HostLink::~HostLink() = default;

fs::path connection_record_path() {
  const fs::path relative = fs::path(".qv_tandry") / "connection.json";
  auto home = common::paths::home_dir();
  if (!home.ok() || !home->is_absolute()) return relative;
  return *home / relative;
}

HostLink make_host_link(const fs::path& data_dir, bool personal_device) {
  return HostLink(host_executable_path(), data_dir / working_folder_name, connection_record_path(), personal_device);
}

fs::path host_executable_path() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) self.clear();
  fs::path folder = self.parent_path();
  if (folder.empty()) folder = ".";
  const fs::path beside = folder / host_program_name;
  if (fs::is_regular_file(fs::symlink_status(beside, ec))) return beside;
  return folder / working_folder_name / host_program_name;
}

Result<common::net::Url> service_origin() {
  const char* value = std::getenv(origin_variable);
  std::string text = value != nullptr && common::text::is_valid_utf8(value) ? value : std::string(default_origin);
  auto url = common::net::Url::parse(text);
  ORVELLA_TRY(url);
  if (url->scheme() != "https" || !url->has_host() || url->host().empty() || !url->username().empty() ||
      !url->password().empty() || url->path() != "/" || url->query() || url->fragment())
    return fail(std::string(text::origin_not_https));
  return url;
}

std::string origin_text(const common::net::Url& origin) {
  std::string out = "https://" + origin.host();
  if (origin.port() && *origin.port() != 443) out += ":" + std::to_string(*origin.port());
  return out;
}

void set_host_env(common::process::Command& command, const common::net::Url& origin) {
  const std::string value = origin_text(origin);
  for (const char* name : {"QV_TANDRY_API_BASE_URL", "QV_TANDRY_WS_BASE_URL", "QV_TANDRY_WEB_INVITE_BASE_URL"}) {
    std::erase_if(command.env_set, [&](const auto& kv) { return kv.first == name; });
    command.env_set.emplace_back(name, value);
  }
}

void push_personal_device(std::vector<std::string>& args, bool personal_device) {
  if (personal_device) args.emplace_back("--personal-device");
}

std::vector<std::string> sidecar_args(bool personal_device) {
  std::vector<std::string> args{"--exit-on-stdin-close"};
  push_personal_device(args, personal_device);
  return args;
}

Result<void> check_installation(const HostLink& link) {
  if (!link.record_path.is_absolute()) return fail(std::string(text::no_home));
  ORVELLA_TRY(common::files::create_private_dir(link.working_folder));
  std::error_code ec;
  if (link.host_program.is_absolute() && fs::is_regular_file(link.host_program, ec)) return {};
  return fail(std::string(text::host_missing));
}

boost::asio::awaitable<void> stop_sidecar(HostLink& link) {
  link.held.reset();
  if (link.sidecar) {
    auto child = std::move(*link.sidecar);
    link.sidecar.reset();
    link.sidecar_stdin.reset();
    const auto limit = sidecar_settings().stop_limit;
    auto ended = co_await common::async::with_timeout(limit, child.async_wait());
    // Not ended in time (or not to be waited for): killed, and waited for once more. Dropping the
    // child kills what is left of its group and reaps it.
    if ((!ended || !ended->ok()) && child.kill().ok())
      (void)co_await common::async::with_timeout(limit, child.async_wait());
  }
  link.sidecar_stdin.reset();
  link.lock.reset();
}

boost::asio::awaitable<Result<void>> ensure_sidecar(HostLink& link) {
  auto origin = service_origin();
  ORVELLA_CO_TRY(origin);

  if (link.sidecar) {
    auto exited = link.sidecar->try_wait();
    ORVELLA_CO_TRY(exited);
    if (!*exited && link.held) co_return Result<void>{};
    co_await stop_sidecar(link);
  }

  if (!link.record_path.is_absolute()) co_return fail(std::string(text::no_home));
  // Owner-only from the start, so that no refusal below leaves it open to others; one an
  // earlier version left open is closed here too.
  const fs::path folder = link.record_path.parent_path();
  ORVELLA_CO_TRY(common::files::create_private_dir(folder));

  auto locked = common::files::LockFile::try_lock(folder / lock_file_name);
  ORVELLA_CO_TRY(locked);
  if (!*locked) co_return fail(std::string(text::lock_held));
  std::optional<common::files::LockFile> lock = std::move(*locked);
  ORVELLA_CO_TRY(common::files::restrict_to_current_user(lock->path(), false));

  // A host the user started by hand is neither adopted nor stopped.
  auto arguments = platform::query_arguments("host-process-count");
  arguments.push_back(link.host_program.filename().string());
  auto counted = co_await platform::spawn_without_node_env(platform::helper_program(), std::move(arguments), "",
                                                           platform::query_output_limit);
  ORVELLA_CO_TRY(counted);
  auto count = read_unsigned(common::text::trim(*counted));
  ORVELLA_CO_TRY(count);
  if (*count != 0) co_return fail(std::string(text::started_by_hand));

  ORVELLA_CO_TRY(check_installation(link));
  // Again on the folder itself: a link in its place is refused here.
  ORVELLA_CO_TRY(common::files::restrict_to_current_user(folder, true));

  const auto launched = common::time::now();
  common::process::Command command;
  command.program = link.host_program.string();
  command.args = sidecar_args(link.personal_device);
  command.cwd = link.working_folder.string();
  command.stdin_mode = common::process::Stdio::pipe;
  command.stdout_mode = common::process::Stdio::null;
  command.stderr_mode = common::process::Stdio::null;
  command.kill_on_drop = true;
  host_environment(command, link, *origin);
  auto spawned = common::process::spawn(command);
  if (!spawned.ok()) co_return fail(std::string(text::start_failed));

  link.sidecar.reset();
  link.sidecar_stdin = spawned->take_stdin();
  link.sidecar.emplace(std::move(*spawned));
  link.lock = std::move(lock);

  auto failed = [&](common::Error error) -> boost::asio::awaitable<Result<void>> {
    co_await stop_sidecar(link);
    co_return error;
  };

  auto again = service_origin();
  if (!again.ok()) {
    auto f = failed(std::move(again).error());
    co_return co_await std::move(f);
  }
  const auto deadline = common::async::Clock::now() + sidecar_settings().start_deadline;
  for (;;) {
    if (common::async::Clock::now() >= deadline) {
      auto f = failed(fail(std::string(text::start_timed_out)));
      co_return co_await std::move(f);
    }
    std::optional<common::process::ExitStatus> status;
    bool gone = !link.sidecar;
    if (!gone) {
      auto exited = link.sidecar->try_wait();
      gone = !exited.ok() || exited->has_value();
    }
    if (gone) {
      auto f = failed(fail(std::string(text::exited_early)));
      co_return co_await std::move(f);
    }
    auto record = read_connection_record(link.record_path, *again);
    if (!record.ok()) {
      auto f = failed(std::move(record).error());
      co_return co_await std::move(f);
    }
    if (*record && is_fresh(**record, launched, *again)) {
      const std::string& id = (*record)->instance_id;
      const bool accepted = link.personal_device
                                ? id.size() > personal_prefix.size() && id.starts_with(personal_prefix)
                                : !id.starts_with("personal");
      if (accepted) {
        auto restricted = common::files::restrict_to_current_user(link.record_path, false);
        if (!restricted.ok()) {
          auto f = failed(std::move(restricted).error());
          co_return co_await std::move(f);
        }
        link.held = std::move(**record);
        co_return Result<void>{};
      }
    }
    co_await common::async::sleep(sidecar_settings().poll_interval);
  }
}

Result<std::optional<Connection>> read_connection_record(const fs::path& path, const common::net::Url& origin) {
  auto record = host_program::read_connection_file(path);
  ORVELLA_TRY(record);
  if (*record && !is_valid(**record, origin)) return std::optional<Connection>{};
  return record;
}

bool is_valid(const Connection& record, const common::net::Url& origin) {
  return !record.instance_id.empty() && !record.device.empty() && !record.password.reveal().empty() &&
         check_link_url(record.url, origin).ok() && check_link_url(record.screen_url, origin).ok() &&
         common::time::parse_rfc3339(record.updated_at).ok();
}

bool is_fresh(const Connection& record, common::time::SystemTime launch, const common::net::Url& origin) {
  auto updated = common::time::parse_rfc3339(record.updated_at);
  if (!updated.ok()) return false;
  if (launch.time_since_epoch().count() < 0) return false;
  if (!is_valid(record, origin)) return false;
  return *updated >= launch;
}

Result<common::net::Url> check_link_url(std::string_view link, const common::net::Url& origin) {
  if (link.size() > link_limit) return fail(std::string(text::link_invalid));
  auto url = common::net::Url::parse(link);
  if (!url.ok()) return fail(std::string(text::link_invalid));
  if (!url->same_origin(origin) || url->path() != "/" || !url->username().empty() || !url->password().empty())
    return fail(std::string(text::link_foreign));
  return url;
}

Result<common::net::Url> validate_link(std::string_view link) {
  auto origin = service_origin();
  ORVELLA_TRY(origin);
  return check_link_url(link, *origin);
}

boost::asio::awaitable<Result<std::string>> run_host_command(const HostLink& link, std::vector<std::string> args,
                                                             std::chrono::milliseconds limit) {
  auto origin = service_origin();
  ORVELLA_CO_TRY(origin);
  ORVELLA_CO_TRY(check_installation(link));
  if (::access(link.host_program.c_str(), X_OK) != 0) co_return fail(std::string(text::cannot_execute));
  const bool listing = !args.empty() && args.front() == "--list-apps";

  common::process::Command command;
  command.program = link.host_program.string();
  command.args = std::move(args);
  command.cwd = link.working_folder.string();
  command.stdin_mode = common::process::Stdio::null;
  command.stderr_mode = common::process::Stdio::null;
  command.kill_on_drop = true;
  host_environment(command, link, *origin);
  common::process::RunOptions options;
  options.output_cap = host_output_limit;
  options.time_limit = limit;
  auto ran = co_await common::process::run(std::move(command), std::move(options));
  if (!ran.ok()) {
    switch (ran.error().kind()) {
      case common::ErrorKind::timed_out:
        co_return fail(std::string(listing ? text::list_timed_out : text::link_timed_out));
      case common::ErrorKind::too_large:
        co_return fail(std::string(text::not_ready));
      default:
        co_return std::move(ran).error();
    }
  }
  if (!ran->status.success()) co_return fail(std::string(text::not_ready));
  if (!common::text::is_valid_utf8(ran->out)) co_return fail("invalid utf-8 sequence in host output");
  co_return std::move(ran->out);
}

std::vector<std::string> print_link_args(bool personal_device, std::string_view mode,
                                         const std::optional<std::string>& application) {
  std::vector<std::string> args{"--print-link", "--json", "--timeout", "15", "--mode", std::string(mode)};
  if (application) {
    args.emplace_back("--app");
    args.push_back(*application);
  }
  push_personal_device(args, personal_device);
  return args;
}

boost::asio::awaitable<Result<std::string>> query_link(HostLink& link, std::string mode,
                                                       std::optional<std::string> application) {
  ORVELLA_CO_TRY(co_await ensure_sidecar(link));
  auto args = print_link_args(link.personal_device, mode, application);
  auto output = co_await run_host_command(link, std::move(args), sidecar_settings().link_time_limit);
  ORVELLA_CO_TRY(output);
  auto printed = Link::from_json(*output);
  if (!printed.ok()) co_return fail(std::string(text::printed_link_invalid));
  const std::string& chosen = mode == "screen" ? printed->screen_url : printed->url;
  auto url = validate_link(chosen);
  ORVELLA_CO_TRY(url);
  std::map<std::string, std::string> table;
  if (auto pairs = fragment_pairs(*url)) {
    for (auto& [k, v] : *pairs) table[k] = v;
  }
  if (!link.held) co_return fail(std::string(text::no_record));
  auto value = [&](const char* key) -> std::optional<std::string> {
    auto it = table.find(key);
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
  const bool accepted = !table.empty() && value("mode") == mode && value("device") == link.held->device &&
                        value("password") == link.held->password.reveal() &&
                        (mode != "app" || value("app") == application);
  if (!accepted) co_return fail(std::string(text::link_mismatch));
  co_return chosen;
}

Result<std::string> pin_window_link(std::string_view link, std::string_view window) {
  auto origin = service_origin();
  ORVELLA_TRY(origin);
  auto url = check_link_url(link, *origin);
  ORVELLA_TRY(url);
  const std::string fragment = url->fragment().value_or("");
  const auto q = fragment.find('?');
  if (q == std::string::npos) return fail(std::string(text::link_parameters));
  auto pairs = common::net::form_decode(std::string_view(fragment).substr(q + 1));
  bool app = false, pinned = false;
  for (const auto& [k, v] : pairs) {
    app = app || (k == "mode" && v == "app");
    pinned = pinned || k == "window";
  }
  if (!app || pinned) return fail(std::string(text::only_app_links));
  pairs.emplace_back("window", std::string(window));
  url->set_fragment(fragment.substr(0, q) + "?" + common::net::form_encode(pairs));
  return url->href();
}

}  // namespace bridge::tandry
