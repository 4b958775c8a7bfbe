#include "tests/support/xclip.hpp"

#include "common/core/fd.hpp"
#include "common/process/run.hpp"
#include "tests/support/eventually.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <utility>

namespace test_support::xclip {

std::optional<std::string> try_read(const std::string& target) {
  common::process::Command cmd{"xclip", {"-selection", "clipboard", "-t", target, "-o"}};
  common::process::RunOptions options;
  options.output_cap = 64 << 20;
  options.time_limit = scaled(std::chrono::seconds(20));
  auto out = common::process::run_blocking(cmd, options);
  if (!out.ok() || !out->status.success()) return std::nullopt;
  return std::move(out->out);
}

std::string read(const std::string& target) {
  auto out = try_read(target);
  EXPECT_TRUE(out) << "xclip could not read the clipboard as " << target;
  return out.value_or("");
}

common::process::Child own(const std::string& text, const std::string& target) {
  common::process::Command cmd{"xclip", {"-quiet", "-selection", "clipboard", "-t", target, "-i"}};
  cmd.stdin_mode = common::process::Stdio::pipe;
  auto child = common::process::spawn(cmd);
  // The test fails with the exception.
  if (!child.ok()) throw std::runtime_error("xclip did not start: " + child.error().message());
  auto in = child->take_stdin();
  EXPECT_TRUE(common::write_all(in.get(), text).ok());
  in.reset();
  // xclip takes the selection once its input has ended.
  EXPECT_TRUE(eventually([&] { return try_read("TARGETS").value_or("").find(target) != std::string::npos; }))
      << "xclip did not come to own the clipboard";
  return std::move(*child);
}

}  // namespace test_support::xclip
