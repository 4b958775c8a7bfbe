#include "bridge/formats/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/core/log.hpp"
#include "common/json/json.hpp"

namespace {

using common::Error;

TEST(BridgeLog, CausesCutEachSentenceAtItsFirstQuote) {
  const auto read_error = [](std::string_view text) {
    auto read = common::json::from_text<std::uint64_t>(text);
    return read.ok() ? Error("read") : read.error();
  };
  struct Case {
    const char* name;
    Error error;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"a sentence alone", Error("page navigated"), "page navigated"},
      {"causes from the nearest",
       Error("no answer in time").context("command Runtime.evaluate").context("page debug command failed or timed out"),
       "page debug command failed or timed out: command Runtime.evaluate: no answer in time"},
      {"a string the reader cites", read_error(R"("my password")"), "invalid type: string …"},
      {"a number the reader cites", read_error("-3"), "invalid value: integer …"},
      {"a cited cause under a plain message", read_error(R"("x")").context("invalid clipboard message"),
       "invalid clipboard message: invalid type: string …"},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge::log::causes(c.error), c.logged) << c.name;
}

// The desktop starts its log with the default filter: the bridge's warnings
// pass under the desktop's target, other programs' targets do not.
TEST(BridgeLog, FailuresAreWarningsUnderTheDesktopsTarget) {
  std::ostringstream out;
  common::log::init(std::string(bridge::log::kDefaultFilter), std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  bridge::log::failed(bridge::log::kCapture, "The loop ended", Error("page navigated"));
  bridge::log::failed(bridge::log::kDevTools, "A command failed", Error("no answer").context("command Page.x"));
  common::log::warn(common::log::kHost, "not the desktop's");
  std::istringstream lines(out.str());
  std::vector<std::string> seen;
  for (std::string line; std::getline(lines, line);) seen.push_back(line.substr(line.find(' ') + 1));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "warni orvella_desktop::capture: The loop ended error=page navigated",
                      "warni orvella_desktop::devtools: A command failed error=command Page.x: no answer"}));
}

}  // namespace
