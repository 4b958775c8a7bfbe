#include "common/async/service.hpp"
#include "common/async/timer.hpp"
#include "tests/support/run.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace common::async;
using namespace std::chrono_literals;
using test_support::run;

using Log = std::shared_ptr<std::vector<std::string>>;

// Written when the body's frame goes: "ended" when it returned, "aborted" when
// its wait was cancelled (the frame is then unwound by the abort's exception).
struct EndMark {
  Log log;
  ~EndMark() { log->push_back(std::uncaught_exceptions() > 0 ? "aborted" : "ended"); }
};

// Notes its start and the stop signal; then ends, or, when it does not answer
// the stop, waits for ever.
awaitable<void> body(StopSignal stop, Log log, bool answers_stop) {
  EndMark mark{log};
  log->push_back("started");
  (void)co_await stop.recv();
  log->push_back("signalled");
  if (answers_stop) co_return;
  co_await never();
}

Service start(asio::io_context& io, const Log& log, bool answers_stop) {
  return spawn_service(
      io.get_executor(), [&](StopSignal stop) { return body(std::move(stop), log, answers_stop); }, "test service");
}

TEST(AsyncService, ShutdownSignalsFirstAndAbortsOnlyATaskStillRunningAtTheLimit) {
  struct Case {
    const char* name;
    bool answers_stop;
    bool ended_within_limit;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"answers the stop", true, true, {"started", "signalled", "ended"}},
      {"ignores the stop", false, false, {"started", "signalled", "aborted"}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto log = std::make_shared<std::vector<std::string>>();
    auto service = start(io, log, c.answers_stop);
    const bool in_time = run(io, service.shutdown(50ms));
    EXPECT_EQ(in_time, c.ended_within_limit) << c.name;
    EXPECT_EQ(*log, c.log) << c.name;
    EXPECT_FALSE(service.valid()) << c.name << ": the task leaves the handle";
  }
}

TEST(AsyncService, TheStepsOneByOne) {
  asio::io_context io;
  auto log = std::make_shared<std::vector<std::string>>();
  auto service = start(io, log, false);
  EXPECT_TRUE(service.signal());
  EXPECT_FALSE(service.signal()) << "the signal goes once";
  auto late = run(io, service.join_for(20ms));
  EXPECT_FALSE(late.has_value()) << "the limit passes; the task runs on";
  EXPECT_EQ(*log, (std::vector<std::string>{"started", "signalled"}));
  service.abort();
  auto joined = run(io, service.join());
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().kind(), common::ErrorKind::aborted);
  EXPECT_EQ(*log, (std::vector<std::string>{"started", "signalled", "aborted"}));
}

TEST(AsyncService, DroppingTheHandleEndsTheTask) {
  asio::io_context io;
  auto log = std::make_shared<std::vector<std::string>>();
  {
    auto service = start(io, log, false);
    run(io, test_support::yield());
    ASSERT_EQ(*log, std::vector<std::string>{"started"});
  }
  io.restart();
  io.run_for(10s);
  ASSERT_FALSE(log->empty());
  EXPECT_EQ(log->back(), "aborted");
}

TEST(AsyncService, NeverEndsOnlyWhenCancelled) {
  asio::io_context io;
  auto waiting = spawn(io.get_executor(), never<int>(), "never");
  EXPECT_FALSE(run(io, waiting.join_for(20ms)).has_value());
  waiting.abort();
  auto joined = run(io, waiting.join());
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().kind(), common::ErrorKind::aborted);
}

}  // namespace
