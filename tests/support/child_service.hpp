// A helper program a test talks to (a node peer, the service stand-in, a browser
// driver): started with its stdin and stdout on pipes, ready once it printed its
// first line (usually the ports it listens on as a JSON object). Dropping it
// closes its stdin and sends SIGTERM, waits a moment for the exit, then kills
// and reaps its whole process group.
#pragma once

#include "common/core/error.hpp"
#include "common/process/process.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct ServiceCommand {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH
  std::vector<std::pair<std::string, std::string>> env;  // set on top of ours
  bool inherit_stderr = true;
  // How long the first line may take.
  std::chrono::milliseconds start_limit = std::chrono::seconds(20);
  // False for a program that speaks only when spoken to (no first line is awaited).
  bool await_first_line = true;
};

class ChildService {
public:
  // Starts the program and reads its first line. The error says what went
  // wrong: the start, a stream that ended, or the limit.
  static common::Result<ChildService> start(ServiceCommand command);

  ChildService(ChildService&&) noexcept = default;
  ChildService& operator=(ChildService&&) noexcept = default;
  ~ChildService();

  // The first line, without its newline.
  const std::string& first_line() const noexcept { return first_line_; }
  // A member of the first line read as a JSON object ({"port":N,...}), if it is a port number.
  std::optional<std::uint16_t> port(std::string_view name = "port") const;

  // Writes `line` and a newline to the program's stdin.
  common::Result<void> write_line(std::string_view line);
  // The rest of the program's stdout, for a caller that reads on (nothing was
  // read past the first newline).
  common::UniqueFd take_stdout() { return std::move(stdout_); }
  // Or: hands each further line of it to `on_line`, on the awaiting coroutine's
  // executor, until it ends; then one empty line. Takes the stdout, like take_stdout().
  // Once this is dropped, `on_line` is not called again (it usually refers to
  // the owner of this), though the reading coroutine may still be pending.
  boost::asio::awaitable<void> read_lines(std::function<void(std::string)> on_line);

  pid_t pid() const noexcept { return child_.pid(); }

private:
  explicit ChildService(common::process::Child child) : child_(std::move(child)) {}

  common::process::Child child_;
  common::UniqueFd stdin_;
  common::UniqueFd stdout_;
  std::string first_line_;
  std::shared_ptr<bool> reading_;  // cleared on drop: read_lines hands on nothing more
};

// Starts a helper with `argv`, failing the test (and throwing) when it does not come up.
ChildService start_service(ServiceCommand command);

}  // namespace test_support
