// What the page-interaction tests share: headless Chromium with the fixture
// page served from 127.0.0.1, a capture's attach of one page (Runtime, Page
// and DOM on, the "__ovEmit" binding, focus emulation, chooser interception,
// the real recorder), the recorder's node ids, and the capture loop's order of
// taking items (page_steps.hpp).
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bridge/sources/devtools/cdp.hpp"
#include "bridge/sources/devtools/page_state.hpp"
#include "bridge/sources/devtools/recorder.hpp"
#include "bridge/sources/tests/browser_limits.hpp"
#include "bridge/sources/tests/page_steps.hpp"
#include "common/async/timer.hpp"
#include "common/json/json.hpp"
#include "tests/support/child_service.hpp"
#include "tests/support/chromium.hpp"
#include "tests/support/co_assert.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/require.hpp"
#include "tests/support/run.hpp"
#include "tests/support/scratch_dir.hpp"

namespace page_rig {

namespace asio = boost::asio;
using boost::asio::awaitable;
using bridge::dom::PageState;
using common::Result;
using common::json::Uuid;
using common::json::Value;

inline const Uuid capture_stream = *Uuid::parse("6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7");
inline const Uuid other_stream = *Uuid::parse("0b7d5c1e-2f3a-4b5c-9d6e-7f8091a2b3c4");

// The fixture page on a loopback HTTP server of its own.
inline test_support::ChildService serve_fixture() {
  return test_support::start_service(
      {.argv = {"node", ORVELLA_PAGE_DIR "/serve.mjs", ORVELLA_PAGE_DIR "/fixture.html"}});
}

inline std::string js_text(std::string_view text) { return common::json::write(Value(std::string(text))); }

inline awaitable<Value> eval(bridge::cdp::CdpSession& session, std::string expression) {
  auto value = co_await bridge::cdp::evaluate(session, expression);
  co_return must(std::move(value), expression);
}

// Headless Chromium on a DevTools port of its own choosing (read back from
// its profile), 1280 by 720.
struct Browser {
  test_support::ScratchDir profile{"page-browser"};
  std::optional<common::process::Child> child;
  std::uint16_t port = 0;
  std::string browser_path;  // "/devtools/browser/<id>"

  void start() {
    std::filesystem::create_directories(profile.path());
    child.emplace(test_support::start_chromium(profile.path(), 0, {"--window-size=1280,720"}));
    const auto file = profile.path() / "DevToolsActivePort";
    std::string text;
    ASSERT_TRUE(test_support::eventually(
        [&] {
          std::ifstream in(file);
          std::getline(in, text);
          std::string path;
          std::getline(in, path);
          if (path.empty()) return false;
          port = static_cast<std::uint16_t>(std::stoi(text));
          browser_path = path;
          return true;
        },
        std::chrono::seconds(20)));
  }
  std::string address(std::string_view path) const { return "ws://127.0.0.1:" + std::to_string(port) + std::string(path); }
};

// A new blank tab; gives its page address.
inline awaitable<std::string> open_tab(const Browser& browser) {
  auto session = co_await bridge::cdp::connect(browser.address(browser.browser_path), bridge::cdp::EndpointKind::browser, test_support::browser_limits());
  auto b = must(std::move(session), "browser session");
  Value params{{"url", "about:blank"}};
  auto created = co_await bridge::cdp::command(b, "Target.createTarget", std::move(params));
  const Value target = must(std::move(created), "Target.createTarget");
  co_await bridge::cdp::close(std::move(b));
  co_return browser.address("/devtools/page/" + target.at("targetId").get<std::string>());
}

// Where a test page's uploads would go (nothing is written unless a test uploads).
inline std::filesystem::path uploads_root() {
  return std::filesystem::temp_directory_path() / ("orvella-page-uploads-" + std::to_string(::getpid()));
}

// The capture's attach, as small as the tests need it; with a `url`, the
// page is first loaded from there.
inline awaitable<PageState> attach(std::string address, Uuid stream = capture_stream, std::string url = "") {
  namespace cdp = bridge::cdp;
  auto connected = co_await cdp::connect_page(address, test_support::browser_limits());
  cdp::CdpSession session = must(std::move(connected), "connect");
  auto paged = co_await cdp::command(session, "Page.enable", Value::object());
  must(std::move(paged), "Page.enable");
  if (!url.empty()) {
    auto loading = navigate(session, url, "the fixture page");
    co_await std::move(loading);
  }
  const std::vector<std::pair<std::string, Value>> setup = {
      {"Runtime.enable", Value::object()},
      {"DOM.enable", Value::object()},
      {"Runtime.addBinding", Value{{"name", "__ovEmit"}}},
      {"Emulation.setFocusEmulationEnabled", Value{{"enabled", true}}},
      {"Page.setInterceptFileChooserDialog", Value{{"enabled", true}}}};
  for (const auto& step : setup) {
    auto answered = co_await cdp::command(session, step.first, step.second);
    must(std::move(answered), step.first);
  }
  co_await eval(session,
                "document.readyState === 'complete' || new Promise((r) => addEventListener('load', () => r(true)))");
  co_await eval(session, bridge::dom::recorder_prelude(stream, Value::object(), ""));
  PageState page{.session = std::move(session), .address = address, .stream = stream};
  page.dialogs.emplace(uploads_root());
  for (auto& event : page.session.take_events()) page.page_events.push_back(bridge::dom::EventItem{std::move(event), 0});
  page.active = true;
  co_return page;
}

// Whether a message of `type` (and `dialog` kind, for "dialog") arrived.
inline std::function<bool(const Messages&)> has(std::string type, std::function<bool(const Value&)> also = {}) {
  return [type, also](const Messages& got) {
    for (const auto& m : got)
      if (m.value("type", "") == type && (!also || also(m))) return true;
    return false;
  };
}

// The recorder's node ids by element id, read from its full snapshot.
inline void collect_ids(const Value& node, std::map<std::string, std::uint64_t>& out) {
  if (!node.is_object()) return;
  const auto attributes = node.find("attributes");
  if (attributes != node.end() && attributes->is_object() && attributes->contains("id") &&
      attributes->at("id").is_string())
    out[attributes->at("id").get<std::string>()] = node.at("id").get<std::uint64_t>();
  const auto children = node.find("childNodes");
  if (children != node.end() && children->is_array())
    for (const auto& child : *children) collect_ids(child, out);
}
inline std::map<std::string, std::uint64_t> node_ids(const Messages& got) {
  std::map<std::string, std::uint64_t> ids;
  for (const auto& m : got) {
    if (m.value("type", "") != "event") continue;
    const Value event = *common::json::parse_json_value(m.at("event").get<std::string>());
    if (event.value("type", -1) == 2) collect_ids(event.at("data").at("node"), ids);
  }
  return ids;
}
inline bool has_snapshot(const Messages& got) { return !node_ids(got).empty(); }

// A page attached, with the recorder's node ids read from its snapshot.
struct Attached {
  PageState page;
  std::map<std::string, std::uint64_t> ids;
};
inline awaitable<Attached> attach_with_ids(awaitable<PageState> attaching) {
  PageState page = co_await std::move(attaching);
  auto got = co_await pump(page, has_snapshot);
  auto ids = node_ids(must(std::move(got), "snapshot"));
  co_return Attached{std::move(page), std::move(ids)};
}

// One browser and the fixture server per test; `run` drives a test body.
class PageTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!test_support::chromium_installed()) ORVELLA_SKIP_UNLESS_REQUIRED("no Chromium at /usr/lib/chromium/chromium");
    server.emplace(serve_fixture());
    fixture_port = *server->port();
    browser.start();
  }

  void run(const std::function<awaitable<void>()>& body) { test_support::run(io, body, std::chrono::seconds(90)); }

  // A fresh tab, attached as a capture would.
  awaitable<PageState> attached(Uuid stream = capture_stream) {
    const std::string address = co_await open_tab(browser);
    co_return co_await attach(address, stream, "http://127.0.0.1:" + std::to_string(fixture_port) + "/");
  }

  asio::io_context io;
  std::optional<test_support::ChildService> server;
  std::uint16_t fixture_port = 0;
  Browser browser;
};

}  // namespace page_rig
