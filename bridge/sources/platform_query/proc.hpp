// A reader of a /proc tree: process status, command lines, executables, start
// times and TCP listeners. The root is a parameter so that fixture trees can
// stand in for the real one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::platform_query {

struct ProcessStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::string comm;
  char state = '?';               // 'Z' (zombie) and 'X' (dead): it has exited
  std::uint64_t start_ticks = 0;  // clock ticks after boot
};

class ProcTree {
public:
  explicit ProcTree(std::filesystem::path root = "/proc", long ticks_per_second = 0);

  const std::filesystem::path& root() const noexcept { return root_; }

  // Every numeric entry of the root, ascending.
  std::vector<pid_t> pids() const;
  std::optional<ProcessStat> stat(pid_t pid) const;
  // The real user id from status.
  std::optional<uid_t> uid(pid_t pid) const;
  // The login session from sessionid.
  std::optional<std::string> session(pid_t pid) const;
  // The target of the exe link without a " (deleted)" ending; none when unreadable.
  std::optional<std::string> executable(pid_t pid) const;
  // argv as the process holds it, with a rewritten title (see
  // split_process_title) split back into its arguments.
  std::vector<std::string> command_line(pid_t pid) const;
  // The executable's file name, else the kernel's process name.
  std::optional<std::string> name(pid_t pid) const;

  // The start time in UTC as "2025-03-04T05:06:07.1234567Z"; none when the
  // process or the boot time cannot be read.
  std::optional<std::string> started(pid_t pid) const;

  // Inodes of the sockets among the process's descriptors.
  std::set<std::uint64_t> socket_inodes(pid_t pid) const;

  struct Listener {
    std::uint64_t inode = 0;
    bool loopback = false;
  };
  // TCP sockets in LISTEN state on `port` (IPv4 and IPv6).
  std::vector<Listener> listeners(std::uint16_t port) const;

  // At least one listener on `port`, and each is the process's own and bound
  // to 127.0.0.1 or ::1.
  bool loopback_listener(pid_t pid, std::uint16_t port) const;

  // `pid` and every ancestor reachable through the parent links.
  std::set<pid_t> ancestors(pid_t pid) const;

private:
  std::filesystem::path root_;
  long ticks_per_second_;
};

// The UTC form with seven fraction digits of a time given in 100 ns units
// since 1970.
std::string round_trip_time(std::int64_t units_100ns);

// Chromium-family programs rewrite their process title (a browser does when
// it has a session bus, its helpers always): the kernel then shows the whole
// command line as one element, the arguments joined by spaces. Such a title
// (one element, or one followed by empty ones) whose text up to some " --" is
// `executable`, or a path that resolves to it, is split into that path and a
// piece per " --" boundary; plain arguments, which the title puts after every
// switch, are split off the last switch (see split_last_piece). Anything else
// is returned unchanged, so arguments holding spaces in a real argv stay whole.
std::vector<std::string> split_process_title(std::vector<std::string> argv, std::string_view executable);

// Command-line rules of Chromium-family processes.
bool is_child_process(const std::vector<std::string>& argv);
// The value of the first --user-data-dir= switch, when not empty.
std::optional<std::string> profile_directory(const std::vector<std::string>& argv);
// The number of the first switch `prefix` + digits, within 1024..65535; none otherwise.
std::optional<std::uint16_t> port_switch(const std::vector<std::string>& argv, std::string_view prefix);

}  // namespace bridge::platform_query
