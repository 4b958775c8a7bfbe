#include "common/core/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace log = common::log;

// Before logging starts nothing with a target is written, lines without one go
// to spdlog's default logger, and a registered parent serves its children.
// Once started (once a process), every target's logger shares the sink and the
// filter; one the program did not name is made on first use.
TEST(Log, LoggersFollowTheStartOfLogging) {
  EXPECT_EQ(log::logger(log::kPlatform), nullptr);
  EXPECT_EQ(log::untargeted(), spdlog::default_logger());
  EXPECT_EQ(log::nearest("tandry_media::capture"), nullptr);

  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  log::init(std::string("tandry_platform=debug,tandry_media=warn,error"), sink);

  auto platform = log::logger(log::kPlatform);
  ASSERT_NE(platform, nullptr);
  EXPECT_EQ(platform, log::logger(log::kPlatform));
  EXPECT_EQ(log::nearest("tandry_media::capture"), log::logger(log::kMedia));
  EXPECT_EQ(log::untargeted(), spdlog::default_logger());
  platform->debug("one {}", 1);
  log::logger(log::kMedia)->info("not written");
  log::logger(log::kMedia)->warn("two");
  log::logger("tandry_other")->warn("below the bare level");
  log::logger("tandry_other")->error("three");
  log::untargeted()->warn("below the bare level");
  log::untargeted()->error("four");
  log::write(log::Level::Debug, log::kPlatform, "five", {{"a", "b"}});
  // Each line: the time stamp, the level in five characters, the target, the message.
  std::istringstream lines(out.str());
  std::vector<std::string> seen;
  for (std::string line; std::getline(lines, line);) seen.push_back(line.substr(line.find(' ') + 1));
  EXPECT_EQ(seen, (std::vector<std::string>{"debug tandry_platform: one 1", "warni tandry_media: two",
                                            "error tandry_other: three", "error : four",
                                            "debug tandry_platform: five a=b"}));
}

}  // namespace
