// The controlled browser with a window of its own (run under Xvfb): started
// without --headless, it opens a link and ends with its state.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>

#include "bridge/sources/devtools/controlled_browser.hpp"
#include "bridge/sources/query_runner.hpp"
#include "common/core/random.hpp"
#include "tests/support/chromium.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/require.hpp"
#include "tests/support/run.hpp"

namespace bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ControlledBrowserWindow, OpensALinkInAWindowedBrowser) {
  if (!test_support::chromium_installed()) ORVELLA_SKIP_UNLESS_REQUIRED("chromium is not installed");
  if (!std::getenv("DISPLAY")) ORVELLA_SKIP_UNLESS_REQUIRED("no display");
  platform::query_settings().helper = ORVELLA_QUERY_HELPER;
  // A windowed Chromium aborts when the rig's session bus drops its
  // connection (the desktop portal it wakes fails here); without a bus it
  // runs. The browser inherits our environment.
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const fs::path dir = fs::temp_directory_path() / ("orvella-browser-window-" + common::random::hex(8));
  fs::create_directories(dir);
  boost::asio::io_context io;
  std::uint32_t pid = 0;
  {
    browser::Settings settings;
    settings.extra_arguments = test_support::chromium_flags(false);
    browser::ControlledBrowser b(dir, std::move(settings));
    auto tab = test_support::run(io, browser::handle_operation("http://127.0.0.1:9/window", b), 90s);
    ASSERT_TRUE(tab.ok()) << tab.error().chain() << " / " << (b.application ? b.application->reason : "");
    ASSERT_TRUE(b.child);
    pid = b.identity->pid;
    EXPECT_TRUE(test_support::run(io, browser::check_window_owner(b, *tab)).ok());
  }
  EXPECT_TRUE(test_support::eventually([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }, 10s));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace bridge
