#include "common/x11/display_loss.hpp"

#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool, Status) would clash with its names.
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/process/process.hpp"
#include "common/x11/x11.hpp"
#include "tests/support/eventually.hpp"

namespace {

using common::x11::Display;

// An X server of the test's own, to be killed under its clients. It never resets: a reset
// when the last client leaves re-creates a listening socket whose file another server (one
// in another network namespace picks the same display number) has replaced, and the next
// connection is then accepted but never served.
class OwnServer {
public:
  OwnServer() {
    common::process::Command cmd{.program = "Xvfb",
                                 .args = {"-displayfd", "1", "-screen", "0", "320x240x24", "-nolisten", "tcp", "-noreset"},
                                 .stdout_mode = common::process::Stdio::pipe};
    auto child = common::process::spawn(cmd);
    if (!child.ok()) throw std::runtime_error(child.error().message());
    child_.emplace(std::move(*child));
    // The server writes its display number once it accepts connections.
    const common::UniqueFd out = child_->take_stdout();
    const auto end = std::chrono::steady_clock::now() + test_support::scaled(std::chrono::seconds(20));
    std::string number;
    while (number.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{out.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
        throw std::runtime_error("Xvfb did not start in time");
      char buf[32];
      const ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("Xvfb ended at start");
      number.append(buf, static_cast<std::size_t>(n));
    }
    name_ = ":" + number.substr(0, number.find('\n'));
  }
  const std::string& name() const { return name_; }
  // Kills the server and waits until it has gone.
  void kill() {
    (void)child_->kill();
    (void)child_->wait();
  }

private:
  std::optional<common::process::Child> child_;
  std::string name_;
};

// Runs `fn` on a thread of its own and tells whether it ended within the limit. One that
// hangs is left behind (detached): the test has failed and the process ends with it.
template <class F>
bool ends_in_time(F fn, std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread([fn = std::move(fn), done]() mutable {
    fn();
    done->set_value();
  }).detach();
  return ended.wait_for(test_support::scaled(limit)) == std::future_status::ready;
}

// A server killed under a connection shared by two threads: the thread whose call meets the
// loss gets a failure and the handler once; every later call, from any thread, fails at once,
// and the connection closes from the other thread (Xlib leaves its user lock with the thread
// that met the loss, so that close used to wait for ever).
TEST(DisplayLoss, ALostServerFailsTheCallsAndTheConnectionStillCloses) {
  OwnServer server;
  std::mutex mutex;
  std::vector<std::string> losses;
  common::x11::on_display_loss([&](const std::string& what) {
    std::lock_guard lock(mutex);
    losses.push_back(what);
  });
  auto first = Display::open(server.name());
  auto second = Display::open(server.name());
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE(first->describe(first->root()).has_value());
  EXPECT_FALSE(common::x11::display_lost());

  server.kill();
  std::optional<common::x11::TopLevelWindow> described;
  ASSERT_TRUE(ends_in_time([&] { described = first->describe(first->root()); }));
  EXPECT_FALSE(described.has_value());
  EXPECT_TRUE(common::x11::display_lost());
  EXPECT_TRUE(common::x11::connection_lost(first->native()));
  EXPECT_FALSE(common::x11::connection_lost(second->native()));
  // The second connection meets the loss on its own next call: no second report.
  EXPECT_TRUE(second->top_level_windows().empty());
  EXPECT_TRUE(common::x11::connection_lost(second->native()));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(losses, std::vector<std::string>{"the connection to display " + server.name() + " was closed"});
  }
  // Later calls and the close, from this thread: none of them waits.
  EXPECT_TRUE(ends_in_time([&] {
    for (int i = 0; i < 50; ++i) (void)first->describe(first->root());
    first = common::fail("closed");
    second = common::fail("closed");
  }));
  common::x11::on_display_loss({});
}

// Without a loss handler, or on a connection that is not set to survive the loss (Xlib would
// exit(1) from inside the call, under live threads), the line goes out and the process ends
// with status 1 at once.
TEST(DisplayLossDeathTest, WithoutAHandlerOrOnAForeignConnectionTheProcessEndsWithTheLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool handler;
    bool ours;
  } cases[] = {{"no handler", false, true}, {"a connection of someone else's", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnServer server;
    EXPECT_EXIT(
        {
          if (c.handler) common::x11::on_display_loss([](const std::string&) {});
          ::Display* foreign = nullptr;
          std::optional<common::Result<Display>> own;
          if (c.ours) own.emplace(Display::open(server.name()));
          else foreign = XOpenDisplay(server.name().c_str());
          server.kill();
          if (foreign != nullptr) XSync(foreign, False);
          else (void)(*own)->top_level_windows();
          std::_Exit(0);
        },
        testing::ExitedWithCode(1), "X display lost: the connection to display :[0-9]+ was closed");
  }
}

}  // namespace
