// What the attach and launch tests share: headless Chromium on a profile of
// its own (the capture's application, verified by the real query helper), a
// capture context around it, a viewer queue that the test reads, and the page
// items the capture's loop would feed to the page-event handler.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "bridge/sources/devtools/browser.hpp"
#include "bridge/sources/devtools/cdp.hpp"
#include "bridge/sources/devtools/endpoint.hpp"
#include "bridge/sources/devtools/page_state.hpp"
#include "bridge/sources/query_runner.hpp"
#include "bridge/sources/tests/page_steps.hpp"
#include "bridge/sources/tests/browser_limits.hpp"
#include "bridge/sources/windows/window_observer.hpp"
#include "bridge/workspace/capture/attach.hpp"
#include "bridge/workspace/capture/context.hpp"
#include "bridge/workspace/capture/launch.hpp"
#include "bridge/workspace/capture/tests/entries.hpp"
#include "common/async/channel.hpp"
#include "common/async/timer.hpp"
#include "common/core/random.hpp"
#include "common/json/json.hpp"
#include "tests/support/chromium.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/require.hpp"
#include "tests/support/run.hpp"

namespace attach_rig {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using boost::asio::awaitable;
using common::Result;
using common::json::Value;
using namespace bridge;
using namespace std::chrono_literals;

using page_rig::json;
using page_rig::must;

// A folder of its own below the temporary folder, removed with the test.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("orvella-attach-" + common::random::hex(8));
  TempDir() { fs::create_directories(path); }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// The catalog entry of a Chromium singled out by its profile folder.
inline applications::formats::CatalogEntry chromium_entry(const fs::path& profile) {
  applications::formats::CatalogEntry entry;
  entry.id = "chromium";
  entry.title = "Chromium";
  entry.windows_exe = "chromium";
  // The binary itself, not the distribution's wrapper script in /usr/bin.
  entry.pinned_executable = test_support::kChromium;
  entry.isolated_profile = profile.string();
  return entry;
}

// The test page: a text field, a password field holding "hunter2" (set by a
// script, so that the page's address, which the recorder reports, does not
// carry it), a text node.
inline constexpr std::string_view page_url =
    "data:text/html;charset=utf-8,<title>attach fixture</title>"
    "<input id=name value=visible><input id=pw type=password><p id=text>hello</p>"
    "<script>document.getElementById('pw').value = 'hunt' %2B 'er2'</script>";

// Headless Chromium on a free DevTools port given on its command line (the
// installation check reads the port from there).
struct Browser {
  TempDir profile;
  std::optional<common::process::Child> child;
  std::uint16_t port = 0;

  void start() {
    port = test_support::free_loopback_port();
    child.emplace(test_support::start_chromium(profile.path, port, {"--window-size=1280,720"}));
  }
};

// Loads `url` into the page at `address` and waits for its load event.
inline awaitable<void> load(std::string address, std::string url) {
  auto connected = co_await cdp::connect_page(address, test_support::browser_limits());
  cdp::CdpSession session = must(std::move(connected), "connect");
  Value none = Value::object();
  auto paged = co_await cdp::command(session, "Page.enable", std::move(none));
  must(std::move(paged), "Page.enable");
  auto loading = page_rig::navigate(session, std::move(url), "the test page");
  co_await std::move(loading);
  co_await cdp::close(std::move(session));
}

// The browser's page tabs, as a mapping of the verified process would list them.
inline awaitable<std::vector<applications::TabEntry>> page_tabs(const platform::Process& process) {
  auto listed = co_await devtools::read_list<devtools::Listing::browser>(process.port, devtools::browser_list_cap);
  auto targets = must(std::move(listed), "target list");
  std::vector<devtools::BrowserTarget> pages;
  for (auto& target : targets)
    if (target.type == "page") pages.push_back(std::move(target));
  co_return must(browser::collect_page_tabs(process, std::move(pages), false), "tabs");
}

// Evaluates `expression` over a connection of its own, as an onlooker would.
inline awaitable<Value> look(std::string address, std::string expression) {
  auto connected = co_await cdp::connect_page(address, test_support::browser_limits());
  cdp::CdpSession session = must(std::move(connected), "connect");
  auto value = co_await cdp::evaluate(session, std::move(expression));
  co_await cdp::close(std::move(session));
  co_return must(std::move(value), "evaluate");
}

// A capture context for `entry` whose viewer queue the test reads. The
// queue is larger than the product's, so that a test can read afterwards.
struct Capture {
  Capture(asio::io_context& io, applications::formats::CatalogEntry entry, const fs::path& folder,
          std::shared_ptr<application_capture::CaptureSettings> settings = nullptr, std::string stun = "") {
    if (!settings) settings = std::make_shared<application_capture::CaptureSettings>();
    settings->observer.pause = 1h;  // the observer stays out of the way
    auto channel = common::async::bounded_channel<application_capture::CaptureMessage>(64);
    viewer.emplace(std::move(channel.sender));
    received.emplace(std::move(channel.receiver));
    context.emplace(std::move(entry), folder, std::move(stun),
                    window_observer::spawn(io.get_executor(), settings->observer), settings);
  }

  // Every message queued so far.
  std::vector<Value> drain() {
    std::vector<Value> out;
    while (auto m = received->try_recv()) out.push_back(capture_entries::json(std::move(*m)));
    return out;
  }

  std::optional<application_capture::ViewerSender> viewer;
  std::optional<common::async::Receiver<application_capture::CaptureMessage>> received;
  std::optional<application_capture::CaptureContext> context;
};

// The viewer messages of the attached page's items, taken in the capture
// loop's order, once `done` holds for them; fails after `limit`.
template <class Done>
awaitable<std::vector<Value>> pump(dom::PageState& page, const Done& done, std::chrono::milliseconds limit = 15s) {
  auto pumped = co_await page_rig::pump(page, done, limit);
  co_return must(std::move(pumped), "page items");
}

// The recorder's event messages in `got`, each as its text.
inline std::string recorded_text(const std::vector<Value>& got) {
  std::string all;
  for (const auto& m : got)
    if (m.value("type", "") == "event") all += m.at("event").get<std::string>() + "\n";
  return all;
}

// Whether a full snapshot (recorder event type 2) of the page arrived.
inline bool has_snapshot(const std::vector<Value>& got) {
  for (const auto& m : got) {
    if (m.value("type", "") != "event") continue;
    const Value event = json(m.at("event").get<std::string>());
    if (event.value("type", -1) == 2) return true;
  }
  return false;
}

// Runs with the installed query helper; restores the settings afterwards.
class HelperTest : public ::testing::Test {
protected:
  void SetUp() override {
    saved_ = platform::query_settings();
    platform::query_settings().helper = ORVELLA_QUERY_HELPER;
  }
  void TearDown() override { platform::query_settings() = saved_; }

  void run(const std::function<awaitable<void>()>& body, std::chrono::seconds limit = 90s) {
    test_support::run(io, body, limit);
  }

  asio::io_context io;
  platform::QuerySettings saved_;
};

}  // namespace attach_rig
