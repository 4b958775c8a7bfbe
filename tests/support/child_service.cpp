#include "tests/support/child_service.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <istream>

#include "common/core/fd.hpp"
#include "common/json/json.hpp"

namespace test_support {

namespace {

using common::Error;
using common::Result;
using Clock = std::chrono::steady_clock;

// Reads up to and without the first newline, one byte at a time so that nothing
// past it is taken from the pipe.
Result<std::string> read_first_line(int fd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Error("no first line within " + std::to_string(limit.count()) + " ms: " + line);
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return common::os_error(errno);
    if (ready == 0) continue;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::os_error(errno);
    if (n == 0) return Error("the program ended its output before a first line: " + line);
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

Result<ChildService> ChildService::start(ServiceCommand command) {
  if (command.argv.empty()) return Error("no program to start");
  common::process::Command cmd;
  cmd.program = command.argv.front();
  cmd.args.assign(command.argv.begin() + 1, command.argv.end());
  cmd.env_set = std::move(command.env);
  cmd.stdin_mode = common::process::Stdio::pipe;
  cmd.stdout_mode = common::process::Stdio::pipe;
  cmd.stderr_mode = command.inherit_stderr ? common::process::Stdio::inherit : common::process::Stdio::null;
  auto child = common::process::spawn(cmd);
  if (!child.ok()) return std::move(child).error().context("could not start " + cmd.program);
  ChildService service(std::move(*child));
  service.stdin_ = service.child_.take_stdin();
  service.stdout_ = service.child_.take_stdout();
  if (command.await_first_line) {
    auto line = read_first_line(service.stdout_.get(), command.start_limit);
    if (!line.ok()) return std::move(line).error().context(cmd.program + " did not come up");
    service.first_line_ = std::move(*line);
  }
  return service;
}

ChildService::~ChildService() {
  if (reading_) *reading_ = false;
  if (child_.pid() <= 0) return;  // moved from
  // Closing stdin and a SIGTERM ask the helper to leave; it gets a moment to
  // close its sockets, so the test's side sees an orderly end. The Child then
  // kills what is left of its process group and reaps it.
  stdin_.reset();
  ::kill(child_.pid(), SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    auto status = child_.try_wait();
    if (!status.ok() || status->has_value()) break;
    ::usleep(5000);
  }
}

std::optional<std::uint16_t> ChildService::port(std::string_view name) const {
  auto value = common::json::parse_json_value(first_line_);
  if (!value.ok() || !value->is_object()) return std::nullopt;
  const auto it = value->find(std::string(name));
  if (it == value->end() || !it->is_number_unsigned()) return std::nullopt;
  const auto port = it->get<std::uint64_t>();
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

namespace {

boost::asio::awaitable<void> read_lines_from(common::UniqueFd fd, std::shared_ptr<const bool> reading,
                                             std::function<void(std::string)> on_line) {
  namespace asio = boost::asio;
  if (fd.valid()) {
    asio::posix::stream_descriptor out(co_await asio::this_coro::executor, fd.release());
    asio::streambuf buffer;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(out, buffer, '\n', asio::as_tuple(asio::use_awaitable));
      if (ec || !*reading) break;
      std::istream in(&buffer);
      std::string line;
      std::getline(in, line);
      on_line(std::move(line));
    }
  }
  if (*reading) on_line({});
}

}  // namespace

boost::asio::awaitable<void> ChildService::read_lines(std::function<void(std::string)> on_line) {
  // Not a coroutine itself: what the reader needs is taken now, since the
  // coroutine may first run after this is gone.
  reading_ = std::make_shared<bool>(true);
  return read_lines_from(std::move(stdout_), reading_, std::move(on_line));
}

Result<void> ChildService::write_line(std::string_view line) {
  if (!stdin_.valid()) return Error("the program's input is closed");
  std::string data(line);
  data.push_back('\n');
  return common::write_all(stdin_.get(), data);
}

ChildService start_service(ServiceCommand command) {
  const std::string name = command.argv.empty() ? std::string() : command.argv.back();
  auto service = ChildService::start(std::move(command));
  if (!service.ok()) {
    ADD_FAILURE() << service.error().chain();
    throw std::runtime_error("helper program " + name + " did not start");
  }
  return std::move(*service);
}

}  // namespace test_support
