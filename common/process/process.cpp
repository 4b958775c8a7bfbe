#include "common/process/process.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>

extern char** environ;

namespace common::process {

namespace {

// Start failures are the system's sentence alone ("No such file or directory").
Error os_error(int err) { return Error(os_error_reason(err)); }

Error os_error() { return os_error(errno); }

// Our end of every pipe is kept above the standard stream numbers, so that the
// child's dup2 of one pipe end never lands on another one.
Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return os_error();
  UniqueFd r(fds[0]), w(fds[1]);
  for (UniqueFd* f : {&r, &w}) {
    if (f->get() <= 2) {
      int moved = fcntl(f->get(), F_DUPFD_CLOEXEC, 3);
      if (moved < 0) return os_error();
      f->reset(moved);
    }
  }
  return std::pair{std::move(r), std::move(w)};
}

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

ExitStatus from_siginfo(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.code = info.si_status;
  } else {
    s.signal = info.si_status;
  }
  return s;
}

// Reaps children that were dropped before they exited. One thread, started on
// first use, waits on their pidfds. The reaper's memory lasts as long as the
// process (a Child may be dropped by any static's destructor); its thread is
// stopped and joined at exit, after which a child still running is left to
// init, which reaps what an exiting process leaves behind.
class Reaper {
public:
  static Reaper& get() {
    static Reaper* r = new Reaper();
    return *r;
  }

  void adopt(pid_t pid, UniqueFd pidfd) {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    start_locked();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = pidfd.get();
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, pidfd.get(), &ev) != 0) {
      // Cannot watch it: reap it here rather than leave a zombie behind.
      siginfo_t info{};
      while (waitid(P_PID, pid, &info, WEXITED) != 0 && errno == EINTR) {
      }
      return;
    }
    pending_.emplace(pidfd.get(), pid);
    pids_.insert(pid);
    (void)pidfd.release();
  }

  bool wait_reaped(pid_t pid, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return reaped_.wait_for(lock, limit, [&] { return pids_.count(pid) == 0; });
  }

private:
  void start_locked() {
    if (started_) return;
    started_ = true;
    epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
    wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_.get();
    if (epoll_ && wake_) epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
    thread_ = std::thread([this] { run(); });
    std::atexit([] { get().stop(); });
  }

  // At exit: wakes the thread and joins it.
  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    const std::uint64_t one = 1;
    if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }

  void run() {
    epoll_event events[16];
    for (;;) {
      int n = epoll_wait(epoll_.get(), events, 16, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard lock(mu_);
      if (stopped_) return;
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        auto it = pending_.find(fd);
        if (it == pending_.end()) continue;
        siginfo_t info{};
        const int rc = waitid(P_PID, it->second, &info, WEXITED | WNOHANG);
        const bool gone = (rc == 0 && info.si_pid != 0) || (rc != 0 && errno == ECHILD);
        if (!gone) continue;
        epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        pids_.erase(it->second);
        pending_.erase(it);
      }
      reaped_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable reaped_;
  bool started_ = false;
  bool stopped_ = false;
  UniqueFd epoll_;
  UniqueFd wake_;  // written once, at exit
  std::thread thread_;
  std::unordered_map<int, pid_t> pending_;
  std::set<pid_t> pids_;
};

struct SpawnResources {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false, attr_ok = false;
  ~SpawnResources() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

bool name_matches(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=';
}

std::vector<std::string> child_environment(const Command& cmd) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool drop = false;
    for (const auto& name : cmd.env_remove) drop = drop || name_matches(entry, name);
    for (const auto& [name, value] : cmd.env_set) drop = drop || name_matches(entry, name);
    if (!drop) env.emplace_back(entry);
  }
  for (const auto& [name, value] : cmd.env_set) env.push_back(name + "=" + value);
  return env;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (signal != 0) return "killed by signal " + std::to_string(signal);
  return "exit code " + std::to_string(code);
}

Result<Child> spawn(const Command& cmd) {
  if (cmd.program.empty()) return fail("no program given");
  for (const auto& [name, value] : cmd.env_set)
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos)
      return fail("invalid environment variable name");

  SpawnResources res;
  if (int e = posix_spawn_file_actions_init(&res.actions)) return os_error(e);
  res.actions_ok = true;
  if (int e = posix_spawnattr_init(&res.attr)) return os_error(e);
  res.attr_ok = true;

  Child child;
  child.kill_on_drop_ = cmd.kill_on_drop;
  UniqueFd child_ends[3];
  const Stdio modes[3] = {cmd.stdin_mode, cmd.stdout_mode, cmd.stderr_mode};
  for (int fd = 0; fd < 3; ++fd) {
    switch (modes[fd]) {
      case Stdio::inherit:
        break;
      case Stdio::null:
        if (int e = posix_spawn_file_actions_addopen(&res.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0))
          return os_error(e);
        break;
      case Stdio::pipe: {
        auto p = make_pipe();
        if (!p.ok()) return std::move(p).error();
        auto [r, w] = std::move(*p);
        if (fd == 0) {
          child_ends[0] = std::move(r);
          child.stdin_ = std::move(w);
          ignore_sigpipe_once();
        } else {
          child_ends[fd] = std::move(w);
          (fd == 1 ? child.stdout_ : child.stderr_) = std::move(r);
        }
        // dup2 onto the standard number clears close-on-exec for the child only.
        if (int e = posix_spawn_file_actions_adddup2(&res.actions, child_ends[fd].get(), fd)) return os_error(e);
        break;
      }
    }
  }
  // Nothing else of ours reaches the child, whatever its close-on-exec flag.
  if (int e = posix_spawn_file_actions_addclosefrom_np(&res.actions, 3)) return os_error(e);
  if (cmd.cwd)
    if (int e = posix_spawn_file_actions_addchdir_np(&res.actions, cmd.cwd->c_str())) return os_error(e);

  // A session (and process group) of its own; default signal handling and an
  // empty signal mask whatever ours are (an ignored SIGPIPE would be inherited).
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&res.attr, &all);
  posix_spawnattr_setsigmask(&res.attr, &none);
  if (int e = posix_spawnattr_setflags(&res.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK))
    return os_error(e);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto env = child_environment(cmd);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const bool search = cmd.program.find('/') == std::string::npos;
  int e = search ? posix_spawnp(&pid, cmd.program.c_str(), &res.actions, &res.attr, argv.data(), envp.data())
                 : posix_spawn(&pid, cmd.program.c_str(), &res.actions, &res.attr, argv.data(), envp.data());
  if (e != 0) return os_error(e);
  child.pid_ = pid;
  int pfd = pidfd_open(pid);
  if (pfd < 0) {
    auto err = os_error();
    ::kill(pid, SIGKILL);
    siginfo_t info{};
    while (waitid(P_PID, pid, &info, WEXITED) != 0 && errno == EINTR) {
    }
    child.pid_ = -1;
    return err;
  }
  child.pidfd_.reset(pfd);
  return child;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      status_(std::move(o.status_)),
      kill_on_drop_(o.kill_on_drop_) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    drop();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    status_ = std::move(o.status_);
    kill_on_drop_ = o.kill_on_drop_;
  }
  return *this;
}

Child::~Child() { drop(); }

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  if (pid_ < 0) return fail("no child process");
  siginfo_t info{};
  // WNOWAIT: the zombie stays until this Child is dropped.
  while (waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return os_error();
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  status_ = from_siginfo(info);
  return status_;
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (pid_ < 0) return fail("no child process");
  siginfo_t info{};
  while (waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return os_error();
  }
  status_ = from_siginfo(info);
  return *status_;
}

async::awaitable<Result<ExitStatus>> Child::async_wait() {
  for (;;) {
    auto now = try_wait();
    if (!now.ok()) co_return std::move(now).error();
    if (*now) co_return **now;
    int dup = fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 3);
    if (dup < 0) co_return os_error();
    asio::posix::stream_descriptor readable(co_await asio::this_coro::executor, dup);
    co_await readable.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  }
}

Result<void> Child::kill() {
  if (pid_ < 0) return {};
  // The child is not reaped before it is dropped, so its pid still names its
  // group here even when it has exited.
  if (::killpg(pid_, SIGKILL) != 0 && errno != ESRCH) return os_error();
  return {};
}

void Child::detach() {
  kill_on_drop_ = false;
  drop();
}

void Child::drop() noexcept {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ < 0) return;
  if (kill_on_drop_) (void)kill();
  siginfo_t info{};
  bool reaped = false;
  if (status_) {
    // Already a zombie: reaping does not wait.
    while (waitid(P_PID, pid_, &info, WEXITED) != 0 && errno == EINTR) {
    }
    reaped = true;
  } else if (waitid(P_PID, pid_, &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
    reaped = true;
  }
  if (!reaped) Reaper::get().adopt(pid_, std::move(pidfd_));
  pidfd_.reset();
  pid_ = -1;
}

Result<void> launch_detached(const std::string& program, const std::vector<std::string>& args,
                             const std::optional<std::string>& cwd, const std::vector<std::string>& env_remove) {
  Command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.cwd = cwd;
  cmd.env_remove = env_remove;
  cmd.kill_on_drop = false;
  auto child = spawn(cmd);
  if (!child) return std::move(child).error();
  child->detach();
  return {};
}

namespace detail {
bool wait_reaped(pid_t pid, std::chrono::milliseconds limit) { return Reaper::get().wait_reaped(pid, limit); }
}  // namespace detail

}  // namespace common::process
