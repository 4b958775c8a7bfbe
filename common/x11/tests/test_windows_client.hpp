// Runs the window fixture program and keeps its windows while the object lives.
#pragma once

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/child_service.hpp"

namespace x11_test {

class TestWindows {
public:
  // The fixture prints the ids of the windows it made, one line, once they are shown.
  TestWindows(const std::string& program, const std::vector<std::string>& specs)
      : fixture_(test_support::start_service({.argv = argv(program, specs)})) {
    std::istringstream is(fixture_.first_line());
    for (std::uint64_t id; is >> id;) ids_.push_back(id);
    if (ids_.size() != specs.size())
      throw std::runtime_error("window fixture did not start: '" + fixture_.first_line() + "'");
  }

  const std::vector<std::uint64_t>& ids() const { return ids_; }
  pid_t pid() const { return fixture_.pid(); }

private:
  static std::vector<std::string> argv(const std::string& program, const std::vector<std::string>& specs) {
    std::vector<std::string> args{program};
    args.insert(args.end(), specs.begin(), specs.end());
    return args;
  }

  test_support::ChildService fixture_;
  std::vector<std::uint64_t> ids_;
};

}  // namespace x11_test
