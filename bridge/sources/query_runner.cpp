#include "bridge/sources/query_runner.hpp"

#include <unistd.h>

#include <cerrno>

#include "common/core/text.hpp"
#include "common/process/run.hpp"

namespace bridge::platform {

namespace {

std::filesystem::path running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return path;
}

}  // namespace

QuerySettings& query_settings() {
  static QuerySettings settings;
  return settings;
}

std::filesystem::path helper_program() {
  if (!query_settings().helper.empty()) return query_settings().helper;
  auto folder = running_executable().parent_path();
  if (folder.empty()) folder = ".";
  return folder / "orvella-platform-query";
}

std::vector<std::string> query_arguments(std::string_view query) { return {std::string(query)}; }

std::string host_process_count_script(std::string_view stem) {
  std::string text =
      "$ErrorActionPreference='Stop';$sid=[Security.Principal.WindowsIdentity]::GetCurrent().User.Value;$name='";
  text += stem;
  text +=
      ".exe';$found=@(Get-CimInstance Win32_Process | Where-Object { $_.Name -eq $name -and (Invoke-CimMethod "
      "-InputObject $_ -MethodName GetOwnerSid).Sid -eq $sid });[Console]::Write($found.Count)";
  return text;
}

boost::asio::awaitable<common::Result<std::string>> spawn_without_node_env(std::filesystem::path program,
                                                                           std::vector<std::string> arguments,
                                                                           std::string input, std::size_t limit) {
  // Only an absolute path is ever started: a program planted earlier in a
  // search path must never answer for the computer.
  if (!program.is_absolute()) co_return common::os_error(ENOENT);
  if (::access(program.c_str(), X_OK) != 0) co_return common::os_error(errno);

  common::process::Command command;
  command.program = program.string();
  command.args = std::move(arguments);
  for (const char* name : removed_variables) command.env_remove.emplace_back(name);
  command.stdin_mode = common::process::Stdio::pipe;
  command.stdout_mode = common::process::Stdio::pipe;
  command.stderr_mode = common::process::Stdio::null;
  command.kill_on_drop = true;

  common::process::RunOptions options;
  options.input = std::move(input);
  options.output_cap = limit;
  options.time_limit = query_settings().time_limit;
  auto ran = co_await common::process::run(std::move(command), std::move(options));
  if (!ran.ok() || !ran->status.success() || !common::text::is_valid_utf8(ran->out))
    co_return common::fail(std::string(query_failed));
  co_return std::move(ran->out);
}

boost::asio::awaitable<common::Result<std::string>> run_named_query(std::string_view query, std::string input,
                                                                    std::size_t limit) {
  auto arguments = query_arguments(query);
  auto ran = co_await spawn_without_node_env(helper_program(), std::move(arguments), std::move(input), limit);
  co_return ran;
}

boost::asio::awaitable<common::Result<Observation>> verify_application(const applications::formats::CatalogEntry& entry) {
  auto reply = co_await run_named_query("app-window-verify", entry.serialize());
  ORVELLA_CO_TRY(reply);
  co_return Observation::from_json(*reply);
}

boost::asio::awaitable<common::Result<bool>> query_process(const Process& process) {
  auto reply = co_await run_named_query("browser-process-query", process.to_json());
  ORVELLA_CO_TRY(reply);
  auto answer = Process::from_json(*reply);
  ORVELLA_CO_TRY(answer);
  co_return answer->has_value() && **answer == process;
}

}  // namespace bridge::platform
