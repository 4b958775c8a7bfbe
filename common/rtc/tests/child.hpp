// A child process with its stdin and stdout on pipes, read line by line on the executor.
// Killed (SIGKILL) and reaped when dropped. For the browser tests only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>

#include <deque>
#include <istream>
#include <string>
#include <vector>

#include "common/rtc/tests/support.hpp"

extern char** environ;

namespace rtc_test {

class Child {
public:
  explicit Child(asio::any_io_executor ex) : out_(ex) {}
  ~Child() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // Starts argv[0] (looked up in PATH). stderr is inherited.
  bool start(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_.assign(out[0]);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  bool write_line(const std::string& line) {
    std::string data = line + "\n";
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(in_, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += std::size_t(n);
    }
    return true;
  }

  // Hands each line to `on_line` until the pipe closes.
  asio::awaitable<void> read_lines(std::function<void(std::string)> on_line) {
    asio::streambuf buf;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(out_, buf, '\n', asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      std::istream is(&buf);
      std::string line;
      std::getline(is, line);
      on_line(std::move(line));
    }
    on_line({});
  }

private:
  pid_t pid_ = -1;
  int in_ = -1;
  asio::posix::stream_descriptor out_;
};

}  // namespace rtc_test
