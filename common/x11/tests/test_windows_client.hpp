// Runs the window fixture program and keeps its windows while the object lives.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace x11_test {

class TestWindows {
public:
  TestWindows(const std::string& program, const std::vector<std::string>& specs) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args{program};
    args.insert(args.end(), specs.begin(), specs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("spawn " + program);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (::poll(&p, 1, 15000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    std::istringstream is(line);
    for (std::uint64_t id; is >> id;) ids_.push_back(id);
    if (ids_.size() != specs.size()) throw std::runtime_error("window fixture did not start: '" + line + "'");
  }
  TestWindows(const TestWindows&) = delete;
  TestWindows& operator=(const TestWindows&) = delete;
  ~TestWindows() {
    ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  const std::vector<std::uint64_t>& ids() const { return ids_; }
  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::vector<std::uint64_t> ids_;
};

}  // namespace x11_test
