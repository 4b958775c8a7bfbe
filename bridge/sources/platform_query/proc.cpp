#include "bridge/sources/platform_query/proc.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace bridge::platform_query {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

template <class T>
std::optional<T> parse_number(std::string_view text, int base = 10) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> boot_time(const fs::path& root) {
  auto text = read_text(root / "stat");
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("btime ", 0) == 0) return parse_number<std::int64_t>(std::string_view(line).substr(6));
  }
  return std::nullopt;
}

}  // namespace

ProcTree::ProcTree(fs::path root, long ticks_per_second)
    : root_(std::move(root)), ticks_per_second_(ticks_per_second > 0 ? ticks_per_second : ::sysconf(_SC_CLK_TCK)) {
  if (ticks_per_second_ <= 0) ticks_per_second_ = 100;
}

std::vector<pid_t> ProcTree::pids() const {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto pid = parse_number<pid_t>(it->path().filename().string()); pid && *pid > 0) out.push_back(*pid);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<ProcessStat> ProcTree::stat(pid_t pid) const {
  auto text = read_text(root_ / std::to_string(pid) / "stat");
  if (!text) return std::nullopt;
  const auto open = text->find('(');
  const auto close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessStat out;
  out.pid = pid;
  out.comm = text->substr(open + 1, close - open - 1);
  std::istringstream rest(text->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // Field 3 (state) is fields[0]; the parent is field 4, the start time field 22.
  if (fields.size() < 20) return std::nullopt;
  auto ppid = parse_number<pid_t>(fields[1]);
  auto start = parse_number<std::uint64_t>(fields[19]);
  if (!ppid || !start) return std::nullopt;
  out.ppid = *ppid;
  out.state = fields[0].size() == 1 ? fields[0][0] : '?';
  out.start_ticks = *start;
  return out;
}

std::optional<uid_t> ProcTree::uid(pid_t pid) const {
  auto text = read_text(root_ / std::to_string(pid) / "status");
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream values(line.substr(4));
      std::string real;
      values >> real;
      return parse_number<uid_t>(real);
    }
  }
  return std::nullopt;
}

std::optional<std::string> ProcTree::session(pid_t pid) const {
  auto text = read_text(root_ / std::to_string(pid) / "sessionid");
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  return text;
}

std::optional<std::string> ProcTree::executable(pid_t pid) const {
  std::error_code ec;
  auto target = fs::read_symlink(root_ / std::to_string(pid) / "exe", ec);
  if (ec) return std::nullopt;
  std::string text = target.string();
  constexpr std::string_view deleted = " (deleted)";
  if (text.size() > deleted.size() && text.ends_with(deleted)) text.resize(text.size() - deleted.size());
  if (text.empty()) return std::nullopt;
  return text;
}

std::vector<std::string> ProcTree::command_line(pid_t pid) const {
  std::vector<std::string> out;
  auto text = read_text(root_ / std::to_string(pid) / "cmdline");
  if (!text) return out;
  std::size_t start = 0;
  while (start < text->size()) {
    auto end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    out.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  if (auto exe = executable(pid)) return split_process_title(std::move(out), *exe);
  return out;
}

std::optional<std::string> ProcTree::name(pid_t pid) const {
  if (auto exe = executable(pid)) return fs::path(*exe).filename().string();
  if (auto s = stat(pid)) return s->comm;
  return std::nullopt;
}

std::optional<std::string> ProcTree::started(pid_t pid) const {
  auto s = stat(pid);
  auto boot = boot_time(root_);
  if (!s || !boot) return std::nullopt;
  const std::int64_t units = *boot * 10'000'000 +
                             static_cast<std::int64_t>(s->start_ticks) * 10'000'000 / ticks_per_second_;
  return round_trip_time(units);
}

std::set<std::uint64_t> ProcTree::socket_inodes(pid_t pid) const {
  std::set<std::uint64_t> out;
  std::error_code ec;
  for (fs::directory_iterator it(root_ / std::to_string(pid) / "fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code lec;
    auto target = fs::read_symlink(it->path(), lec).string();
    if (lec || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
    if (auto inode = parse_number<std::uint64_t>(std::string_view(target).substr(8, target.size() - 9)))
      out.insert(*inode);
  }
  return out;
}

std::vector<ProcTree::Listener> ProcTree::listeners(std::uint16_t port) const {
  std::vector<Listener> out;
  for (const char* table : {"tcp", "tcp6"}) {
    auto text = read_text(root_ / "net" / table);
    if (!text) continue;
    std::istringstream lines(*text);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      if (state != "0A") continue;
      const auto colon = local.find(':');
      if (colon == std::string::npos) continue;
      auto local_port = parse_number<std::uint16_t>(std::string_view(local).substr(colon + 1), 16);
      auto node = parse_number<std::uint64_t>(inode);
      if (!local_port || *local_port != port || !node) continue;
      const std::string address = local.substr(0, colon);
      const bool loopback = address == "0100007F" || address == "00000000000000000000000001000000" ||
                            address == "0000000000000000FFFF00000100007F";
      out.push_back({*node, loopback});
    }
  }
  return out;
}

bool ProcTree::loopback_listener(pid_t pid, std::uint16_t port) const {
  const auto found = listeners(port);
  if (found.empty()) return false;
  const auto own = socket_inodes(pid);
  for (const auto& l : found) {
    if (!l.loopback || !own.contains(l.inode)) return false;
  }
  return true;
}

std::set<pid_t> ProcTree::ancestors(pid_t pid) const {
  std::set<pid_t> out;
  for (pid_t at = pid; at > 0 && !out.contains(at);) {
    auto s = stat(at);
    if (!s) break;
    out.insert(at);
    at = s->ppid;
  }
  return out;
}

std::string round_trip_time(std::int64_t units_100ns) {
  std::int64_t seconds = units_100ns / 10'000'000;
  std::int64_t fraction = units_100ns % 10'000'000;
  if (fraction < 0) {
    fraction += 10'000'000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:07}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

namespace {

// Is `path` the executable itself, or an absolute path that resolves to it?
bool names_executable(std::string_view path, std::string_view executable) {
  if (path == executable) return true;
  if (path.empty() || path.front() != '/') return false;
  std::error_code ec;
  const auto real = fs::canonical(fs::path(path), ec);
  return !ec && real.string() == executable;
}

// The title puts plain arguments (links, files) after every switch, so the
// last piece may be a switch followed by them. Its value reaches across a
// space only as far as it still names an existing file (a profile folder
// with spaces in its name); otherwise it ends at the first space, and the
// rest is one more element.
void split_last_piece(std::vector<std::string>& out) {
  std::string& last = out.back();
  const auto space = last.find(' ');
  if (space == std::string::npos) return;
  const auto equals = last.find('=');
  std::size_t cut = space;
  if (equals != std::string::npos && equals < space && last[equals + 1] == '/') {
    std::error_code ec;
    for (auto at = last.size(); at != std::string::npos && at > equals; at = last.rfind(' ', at - 1)) {
      if (fs::exists(fs::path(last.substr(equals + 1, at - equals - 1)), ec)) {
        cut = at;
        break;
      }
      if (at == space) break;
    }
  }
  if (cut >= last.size()) return;
  std::string rest = last.substr(cut + 1);
  last.resize(cut);
  out.push_back(std::move(rest));
}

}  // namespace

std::vector<std::string> split_process_title(std::vector<std::string> argv, std::string_view executable) {
  if (argv.empty() || executable.empty()) return argv;
  if (!std::all_of(argv.begin() + 1, argv.end(), [](const std::string& a) { return a.empty(); })) return argv;
  const std::string& title = argv.front();
  constexpr std::string_view boundary = " --";
  for (auto at = title.find(boundary); at != std::string::npos; at = title.find(boundary, at + 1)) {
    if (!names_executable(std::string_view(title).substr(0, at), executable)) continue;
    std::vector<std::string> out{title.substr(0, at)};
    for (std::size_t start = at + 1;;) {
      const auto next = title.find(boundary, start);
      if (next == std::string::npos) {
        out.push_back(title.substr(start));
        break;
      }
      out.push_back(title.substr(start, next - start));
      start = next + 1;
    }
    split_last_piece(out);
    return out;
  }
  return argv;
}

bool is_child_process(const std::vector<std::string>& argv) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i].starts_with("--type=")) return true;
  }
  return false;
}

std::optional<std::string> profile_directory(const std::vector<std::string>& argv) {
  constexpr std::string_view key = "--user-data-dir=";
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i].starts_with(key) && argv[i].size() > key.size()) return argv[i].substr(key.size());
  }
  return std::nullopt;
}

std::optional<std::uint16_t> port_switch(const std::vector<std::string>& argv, std::string_view prefix) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with(prefix)) continue;
    auto digits = arg.substr(prefix.size());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    auto value = parse_number<std::uint64_t>(digits);
    if (!value || *value < 1024 || *value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
  }
  return std::nullopt;
}

}  // namespace bridge::platform_query
