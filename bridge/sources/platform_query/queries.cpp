#include "bridge/sources/platform_query/queries.hpp"

#include <signal.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "bridge/sources/platform.hpp"
#include "bridge/formats/applications.hpp"
#include "common/core/fd.hpp"
#include "common/core/text.hpp"
#include "common/json/json.hpp"

namespace bridge::platform_query {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view reason_not_installed = "未找到可核验的应用安装。";
constexpr std::string_view reason_installed = "应用已安装，请先在设备上启动并开启本机 CDP 调试接口。";
constexpr std::string_view reason_several = "同一用户存在多个应用实例，暂不接管。";
constexpr std::string_view reason_no_port = "应用已运行但没有可接入的调试接口，请正常退出应用后重新打开。";
constexpr std::string_view reason_protected = "该应用正在承载当前开发会话，已保护，不接管。";
constexpr std::string_view reason_port_refused = "调试端口归属不匹配或对外开放，已拒绝接入。";

struct Running {
  pid_t pid = 0;
  std::string executable;
  std::vector<std::string> argv;
};

bool own_process(const Context& c, pid_t pid) {
  return c.proc.uid(pid) == std::optional<uid_t>(c.user) && c.proc.session(pid) == c.session;
}

// Drops every candidate that has an ancestor among the candidates with the
// same executable: a launcher that starts copies of itself counts once.
std::vector<Running> main_processes(const Context& c, const std::vector<Running>& candidates) {
  std::map<pid_t, const Running*> by_pid;
  for (const auto& r : candidates) by_pid[r.pid] = &r;
  std::vector<Running> out;
  for (const auto& r : candidates) {
    bool auxiliary = false;
    std::set<pid_t> seen{r.pid};
    for (auto s = c.proc.stat(r.pid); s && s->ppid > 0 && !seen.contains(s->ppid); s = c.proc.stat(s->ppid)) {
      seen.insert(s->ppid);
      auto it = by_pid.find(s->ppid);
      if (it != by_pid.end() && it->second->executable == r.executable) {
        auxiliary = true;
        break;
      }
    }
    if (!auxiliary) out.push_back(r);
  }
  return out;
}

// Is the file name of `path` one of the entry's executable names here?
bool has_entry_name(const std::vector<std::string>& names, const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<std::string> candidate_paths(const applications::formats::CatalogEntry& entry, const std::vector<std::string>& names,
                                         const std::vector<Running>& running) {
  std::vector<std::string> out;
  if (entry.pinned_executable) return {*entry.pinned_executable};
  for (const auto& r : running) out.push_back(r.executable);
  for (const auto& name : names) {
    out.push_back("/usr/bin/" + name);
    out.push_back("/usr/lib/" + name + "/" + name);
  }
  std::error_code ec;
  std::vector<fs::path> opt;
  for (fs::directory_iterator it("/opt", ec), end; !ec && it != end; it.increment(ec)) {
    for (const auto& name : names) opt.push_back(it->path() / name);
    std::error_code inner;
    for (fs::directory_iterator sub(it->path(), inner), send; !inner && sub != send; sub.increment(inner)) {
      if (!sub->is_directory(inner)) continue;
      for (const auto& name : names) opt.push_back(sub->path() / name);
    }
  }
  std::sort(opt.begin(), opt.end());
  for (const auto& p : opt) out.push_back(p.string());
  std::vector<std::string> unique;
  for (auto& p : out) {
    if (std::find(unique.begin(), unique.end(), p) == unique.end()) unique.push_back(std::move(p));
  }
  return unique;
}

}  // namespace

Context Context::current() {
  Context c{ProcTree("/proc"), ::getpid(), ::getuid(), std::nullopt};
  c.session = c.proc.session(c.self);
  return c;
}

std::optional<std::string> trusted_real_path(const std::string& path) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  std::string text = real.string();
  if (!text.starts_with("/usr/") && !text.starts_with("/opt/")) return std::nullopt;
  struct stat st {};
  if (::stat(text.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      (st.st_mode & S_IXUSR) == 0)
    return std::nullopt;
  return text;
}

bool is_trusted_executable(const std::string& path) { return trusted_real_path(path).has_value(); }

common::Result<std::string> app_window_verify(const Context& c, std::string_view input) {
  auto entry = common::json::from_text<applications::formats::CatalogEntry>(input);
  ORVELLA_TRY(entry);

  // A Windows executable name is looked for as itself, without ".exe", and in lower case.
  const std::vector<std::string> names = applications::formats::linux_names(entry->windows_exe);
  std::vector<Running> running;
  for (pid_t pid : c.proc.pids()) {
    auto exe = c.proc.executable(pid);
    if (!exe || !has_entry_name(names, *exe)) continue;
    auto argv = c.proc.command_line(pid);
    if (is_child_process(argv)) continue;
    running.push_back({pid, *exe, std::move(argv)});
  }

  // A candidate stands for the file it leads to: a /usr/bin/<name> link to /usr/lib/<name>/<name>
  // is that file, as a process started through the link shows it (its exe) and as the application
  // list resolves an entry's program. Judged and named by real path, the installation, a running
  // instance, a stop and the list all meet on one path.
  std::vector<std::string> valid;
  for (const auto& path : candidate_paths(*entry, names, running)) {
    auto real = trusted_real_path(path);
    if (!real || !has_entry_name(names, *real)) continue;
    if (std::find(valid.begin(), valid.end(), *real) == valid.end()) valid.push_back(std::move(*real));
  }

  std::vector<Running> candidates;
  for (const auto& r : running) {
    if (std::find(valid.begin(), valid.end(), r.executable) == valid.end()) continue;
    if (entry->isolated_profile) {
      auto profile = profile_directory(r.argv);
      std::error_code ec;
      if (!profile || *profile != *entry->isolated_profile || !fs::is_directory(*profile, ec)) continue;
    }
    if (!own_process(c, r.pid)) continue;
    candidates.push_back(r);
  }
  const auto mains = main_processes(c, candidates);

  platform::Observation result;
  result.installed = !valid.empty();
  result.running = !mains.empty();
  result.reason = reason_not_installed;
  if (result.installed) {
    auto sorted = valid;
    std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
      return common::text::ascii_lower(a) < common::text::ascii_lower(b);
    });
    result.executable = sorted.front();
    result.reason = reason_installed;
  }
  if (mains.size() > 1) result.reason = reason_several;
  if (mains.size() == 1) {
    const auto& main = mains.front();
    result.reason = reason_no_port;
    const auto port = port_switch(main.argv, "--remote-debugging-port=");
    if (c.proc.ancestors(c.self).contains(main.pid)) {
      result.reason = reason_protected;
    } else if (port) {
      if (c.proc.loopback_listener(main.pid, *port)) {
        auto inspector = port_switch(main.argv, "--inspect=127.0.0.1:");
        if (inspector && !c.proc.loopback_listener(main.pid, *inspector)) inspector.reset();
        platform::Process process;
        process.pid = static_cast<std::uint32_t>(main.pid);
        process.executable = main.executable;
        process.started = c.proc.started(main.pid).value_or("");
        process.port = *port;
        process.inspector = inspector;
        result.process = std::move(process);
        result.reason.clear();
      } else {
        result.reason = reason_port_refused;
      }
    }
  }
  return common::json::to_text(result);
}

common::Result<std::string> browser_process_query(const Context& c, std::string_view input) {
  auto given = common::json::from_text<platform::Process>(input);
  ORVELLA_TRY(given);
  const auto pid = static_cast<pid_t>(given->pid);
  if (given->pid == 0 || given->pid > 0x7fffffffu || !c.proc.stat(pid)) return std::string("null");
  if (!own_process(c, pid)) return std::string("null");
  for (std::optional<std::uint16_t> port : {std::optional<std::uint16_t>(given->port), given->inspector}) {
    if (!port) continue;
    if (*port < 1024 || !c.proc.loopback_listener(pid, *port)) return std::string("null");
  }
  platform::Process out;
  out.pid = given->pid;
  out.executable = c.proc.executable(pid).value_or("");
  out.started = c.proc.started(pid).value_or("");
  out.port = given->port;
  out.inspector = given->inspector;
  return out.to_json();
}

common::Result<std::string> process_info(const Context& c, std::string_view input) {
  auto value = common::json::parse_json_value(input);
  ORVELLA_TRY(value);
  if (!value->is_object() || !value->contains("pid") || !(*value)["pid"].is_number_unsigned())
    return common::fail("invalid process-info input");
  const auto raw = (*value)["pid"].get<std::uint64_t>();
  if (raw == 0 || raw > 0x7fffffff) return std::string("null");
  const auto pid = static_cast<pid_t>(raw);
  // A process that has exited is gone, even while its parent has not yet
  // collected it (its executable can no longer be read then).
  const auto stat = c.proc.stat(pid);
  if (!stat || stat->state == 'Z' || stat->state == 'X') return std::string("null");
  auto started = c.proc.started(pid);
  if (!started) return std::string("null");
  applications::formats::Identity identity{static_cast<std::uint32_t>(pid), *started, c.proc.executable(pid).value_or("")};
  return common::json::to_text(identity);
}

common::Result<std::string> app_stop(const Context& c, std::string_view input) {
  auto value = common::json::parse_json_value(input);
  ORVELLA_TRY(value);
  if (!value->is_object() || !(*value).contains("executable") || !(*value)["executable"].is_string())
    return common::fail("invalid stop request");
  const std::string executable = (*value)["executable"].get<std::string>();
  std::optional<std::string> profile;
  if (value->contains("profile") && (*value)["profile"].is_string()) profile = (*value)["profile"].get<std::string>();

  const auto ancestors = c.proc.ancestors(c.self);
  std::vector<Running> candidates;
  for (pid_t pid : c.proc.pids()) {
    auto exe = c.proc.executable(pid);
    if (!exe || *exe != executable || !own_process(c, pid)) continue;
    auto argv = c.proc.command_line(pid);
    if (is_child_process(argv)) continue;
    if (profile) {
      auto dir = profile_directory(argv);
      std::error_code ec;
      if (!dir || *dir != *profile || !fs::is_directory(*dir, ec)) continue;
    }
    if (ancestors.contains(pid)) return common::fail("Current development session is protected");
    candidates.push_back({pid, *exe, std::move(argv)});
  }
  const auto mains = main_processes(c, candidates);
  if (mains.size() > 1) return common::fail("Multiple application instances are not supported");
  if (mains.empty()) return std::string("ok");

  const pid_t pid = mains.front().pid;
  const auto expected = c.proc.started(pid);
  // Held open so that a reused process id cannot redirect the stop.
  common::UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!handle) return std::string("ok");  // gone meanwhile
  if (c.proc.started(pid) != expected) return common::fail("Application changed");
  if (::syscall(SYS_pidfd_send_signal, handle.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
    return common::fail(common::os_error_text(errno));
  pollfd p{handle.get(), POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return common::fail("Application did not exit");
  return std::string("ok");
}

common::Result<std::string> host_process_count(const Context& c, std::string_view stem) {
  std::size_t count = 0;
  for (pid_t pid : c.proc.pids()) {
    if (c.proc.uid(pid) != std::optional<uid_t>(c.user)) continue;
    auto name = c.proc.name(pid);
    if (name && *name == stem) ++count;
  }
  return std::to_string(count);
}

common::Result<std::string> window_list_by_ids(const Context& c, std::string_view input) {
  auto value = common::json::parse_json_value(input);
  ORVELLA_TRY(value);
  if (!value->is_array()) return common::fail("invalid process id list");
  common::json::Value out = common::json::Value::array();
  for (const auto& item : *value) {
    if (!item.is_number_unsigned()) continue;
    const auto raw = item.get<std::uint64_t>();
    if (raw == 0 || raw > 0x7fffffff) continue;
    const auto pid = static_cast<pid_t>(raw);
    if (!c.proc.stat(pid)) continue;
    auto name = c.proc.name(pid);
    if (!name) continue;
    common::json::Value entry = common::json::Value::object();
    entry["pid"] = raw;
    entry["name"] = *name;
    out.push_back(std::move(entry));
  }
  return common::json::write(out);
}

}  // namespace bridge::platform_query
