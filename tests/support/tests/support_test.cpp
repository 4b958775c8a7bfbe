#include "tests/support/child_service.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/run.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test_support::ChildService;
using test_support::ServiceCommand;

ServiceCommand shell(std::string script, std::chrono::milliseconds limit = 5s) {
  return ServiceCommand{{"sh", "-c", std::move(script)}, {}, true, limit};
}

TEST(ChildService, ReadsThePortLineAndLeavesTheRestOfTheOutput) {
  auto service = ChildService::start(shell(R"(echo '{"http":8080,"control":9,"name":"x"}'; echo more; cat >/dev/null)"));
  ASSERT_TRUE(service.ok()) << service.error().chain();
  EXPECT_EQ(service->port("http"), 8080);
  EXPECT_EQ(service->port("control"), 9);
  EXPECT_EQ(service->port("name"), std::nullopt);
  EXPECT_EQ(service->port("missing"), std::nullopt);
  auto out = service->take_stdout();
  char buf[5] = {};
  ASSERT_EQ(::read(out.get(), buf, 4), 4);
  EXPECT_STREQ(buf, "more");
}

TEST(ChildService, FailsClearlyWhenTheProgramDoesNotComeUp) {
  struct Case {
    ServiceCommand command;
    std::string text;
  };
  const Case cases[] = {
      {shell("exit 3"), "ended its output before a first line"},
      {shell("sleep 5", 200ms), "no first line within 200 ms"},
      {ServiceCommand{{"/nonexistent/program"}}, "could not start /nonexistent/program"},
  };
  for (const auto& c : cases) {
    auto service = ChildService::start(c.command);
    ASSERT_FALSE(service.ok());
    EXPECT_NE(service.error().chain().find(c.text), std::string::npos) << service.error().chain();
  }
}

TEST(ChildService, DroppingItEndsTheProgramsWholeGroup) {
  pid_t grandchild = 0;
  {
    auto service = ChildService::start(shell("sleep 60 & echo $!; wait"));
    ASSERT_TRUE(service.ok()) << service.error().chain();
    grandchild = std::stoi(service->first_line());
    ASSERT_EQ(::kill(grandchild, 0), 0);
  }
  // The group was killed; the grandchild is reaped by init shortly after.
  EXPECT_TRUE(test_support::eventually([&] { return ::kill(grandchild, 0) != 0; }));
}

TEST(ChildService, LinesAreHandedOnUntilItIsDroppedAndNeverAfter) {
  boost::asio::io_context io;
  std::vector<std::string> lines;
  auto service = std::make_optional(ChildService::start(shell("echo ready; echo one; echo two; cat >/dev/null")));
  ASSERT_TRUE(service->ok()) << (*service).error().chain();
  boost::asio::co_spawn(io, (*service)->read_lines([&](std::string line) { lines.push_back(std::move(line)); }),
                        boost::asio::detached);
  EXPECT_TRUE(test_support::eventually(io, [&] { return lines.size() >= 2; }));
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));

  // A reader whose service is dropped before it runs (the owner of `lines` gone with it)
  // hands on nothing, though the program's last lines are still in the pipe.
  std::vector<std::string> late;
  auto second = std::make_optional(ChildService::start(shell("echo ready; echo three; cat >/dev/null")));
  ASSERT_TRUE(second->ok());
  boost::asio::co_spawn(io, (*second)->read_lines([&](std::string line) { late.push_back(std::move(line)); }),
                        boost::asio::detached);
  second.reset();
  service.reset();
  io.restart();
  io.run_for(300ms);
  EXPECT_TRUE(late.empty()) << late.front();
  EXPECT_EQ(lines.size(), 2u) << "nothing after the drop, not even the closing empty line";
}

TEST(Run, ReturnsTheValueAndFailsOnATimeout) {
  boost::asio::io_context io;
  auto answer = []() -> boost::asio::awaitable<int> { co_return 42; };
  EXPECT_EQ(test_support::run(io, answer()), 42);

  auto never = [&]() -> boost::asio::awaitable<int> {
    boost::asio::steady_timer timer(io, std::chrono::hours(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return 0;
  };
  EXPECT_NONFATAL_FAILURE(
      { EXPECT_THROW(test_support::run(io, never(), 50ms), std::runtime_error); },
      "did not finish");
}

}  // namespace
