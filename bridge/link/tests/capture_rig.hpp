// What the page capture's end-to-end test and its benchmark share: the service stand-in with
// the real agent, DOM connections, sessions and capture tasks behind it; a catalog entry
// "chromium" with a profile of its own and an XDG entry that starts /usr/lib/chromium/chromium;
// that Chromium on the probe page (tests/capture/page.html); and the viewer's DOM connection
// through the service. Needs ORVELLA_PAGE_DIR, ORVELLA_CAPTURE_PAGE and ORVELLA_QUERY_HELPER.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "bridge/link/gateway/dom_connection.hpp"
#include "bridge/link/tests/agent_rig.hpp"
#include "bridge/link/tests/standin.hpp"
#include "bridge/link/tests/viewer_child.hpp"
#include "bridge/sources/query_runner.hpp"
#include "bridge/workspace/capture/task.hpp"
#include "bridge/workspace/capture/tests/attach_rig.hpp"
#include "bridge/workspace/session_windows/app_list.hpp"
#include "bridge/workspace/sessions/session.hpp"
#include "tests/support/co_assert.hpp"

namespace bridge::capture_rig {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace async = common::async;
using namespace bridge;
using namespace std::chrono_literals;
using attach_rig::awaitable;
using common::json::Value;
using link_test::ViewerChild;

inline const std::string kKey(64, 'a');
inline const std::string kStream = "0f8fad5b-d9cb-469f-a165-70867728950e";

inline std::string rid(int n) { return link_test::request_id(n); }

// The inner message of a viewer line {type:"message", value:{type:"application-message", message}}.
// (A const Value's operator[] on a missing key is undefined: lines are looked into with find.)
inline const Value* inner(const Value& line) {
  if (!line.is_object()) return nullptr;
  const auto value = line.find("value");
  if (value == line.end() || !value->is_object() || value->value("type", "") != "application-message") return nullptr;
  const auto message = value->find("message");
  return message == value->end() ? nullptr : &*message;
}
inline ViewerChild::Predicate application_message(std::string type, std::function<bool(const Value&)> more = {}) {
  return [type = std::move(type), more = std::move(more)](const Value& line) {
    const Value* m = inner(line);
    return m && m->is_object() && m->value("type", "") == type && (!more || more(*m));
  };
}
// A recorder event of `event_type` in an "event" message.
inline bool recorder_event(const Value& m, int event_type) {
  const auto text = m.find("event");
  if (text == m.end() || !text->is_string()) return false;
  auto event = Value::parse(text->get<std::string>(), nullptr, false);
  return !event.is_discarded() && event.value("type", -1) == event_type;
}

class CaptureRig : public ::testing::Test {
protected:
  void SetUp() override {
    if (!std::getenv("ORVELLA_NETNS_ADDR"))
      ORVELLA_SKIP_UNLESS_REQUIRED("needs the test network namespace: run under tests/rig/with-netns");
    if (!std::getenv("DISPLAY")) ORVELLA_SKIP_UNLESS_REQUIRED("no X display: run under tests/rig/with-xvfb");
    if (!test_support::chromium_installed()) ORVELLA_SKIP_UNLESS_REQUIRED("no Chromium at /usr/lib/chromium/chromium");
    dir_ = service_.dir() / ("capture-" + common::random::hex(6));
    for (const char* sub : {"home", "share/applications", "none", "profile"}) fs::create_directories(dir_ / sub);
    desktop_file_ = dir_ / "share/applications/capture-probe.desktop";
    std::ofstream(desktop_file_) << "[Desktop Entry]\nType=Application\nName=Capture Probe\nExec="
                                 << test_support::kChromium << "\n";
    for (const char* name : {"HOME", "USER", "XDG_DATA_HOME", "XDG_DATA_DIRS"}) {
      const char* v = std::getenv(name);
      saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("USER", "alice", 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "share").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dir_ / "none").c_str(), 1);
    saved_query_ = platform::query_settings();
    platform::query_settings().helper = ORVELLA_QUERY_HELPER;
    entry_ = attach_rig::chromium_entry(dir_ / "profile");
    application_id_ = stream_apps::stream_app_id(stream_apps::ApplicationKind::shortcut, desktop_file_.string());
    ready_ = true;
  }
  void TearDown() override {
    agent_.end(io_);
    for (auto& [name, value] : saved_env_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    if (ready_) platform::query_settings() = saved_query_;
  }

  // The page server and the application's Chromium on the probe page, seen by the
  // installation check as a running instance with its debug port.
  void start_application() {
    server_.emplace(test_support::start_service({.argv = {"node", ORVELLA_PAGE_DIR "/serve.mjs", ORVELLA_CAPTURE_PAGE}}));
    const auto port = server_->port();
    ASSERT_TRUE(port.has_value());
    page_url_ = "http://127.0.0.1:" + std::to_string(*port) + "/";
    debug_port_ = test_support::free_loopback_port();
    // Without a media permission Chromium offers only the default route's address, and the
    // namespace has no route: the fake media UI lets the canvas video gather its host candidates
    // (as in the recorder's own video tests).
    chromium_.emplace(test_support::start_chromium(dir_ / "profile", debug_port_,
                                                   {"--window-size=1280,720", "--use-fake-ui-for-media-stream"}));
    std::string tab;
    ASSERT_TRUE(test_support::eventually(
        [&] {
          auto listed = test_support::run(io_, devtools::read_list<devtools::Listing::browser>(
                                                   debug_port_, devtools::browser_list_cap));
          if (!listed.ok()) return false;
          for (const auto& t : *listed)
            if (t.type == "page") tab = t.id;
          return !tab.empty();
        },
        20s));
    page_address_ = "ws://127.0.0.1:" + std::to_string(debug_port_) + "/devtools/page/" + tab;
    test_support::run(io_, attach_rig::load(page_address_, page_url_), 30s);
    ASSERT_TRUE(test_support::eventually(
        [&] {
          auto seen = test_support::run(io_, platform::verify_application(entry_));
          return seen.ok() && seen->process.has_value();
        },
        20s));
  }

  // The agent with the real sessions behind the stand-in; captures get `capture` as their settings.
  void start_agent(std::shared_ptr<application_capture::CaptureSettings> capture) {
    // Root needs --no-sandbox should the capture start the browser itself.
    if (::geteuid() == 0) capture->launch.extra_arguments = {"--no-sandbox"};
    auto settings = std::make_shared<session::SessionSettings>();
    settings->capture = [capture](asio::any_io_executor ex, const applications::formats::CatalogEntry& entry,
                                  const fs::path& folder, const std::string& stun) {
      return application_capture::spawn_with(std::move(ex), entry, folder, stun, capture);
    };
    std::shared_ptr<session::SessionStarter> starter = std::make_shared<session::Starter>(io_.get_executor(), settings);
    if (wrap_) starter = wrap_(std::move(starter));
    agent::Settings agent_settings = link_test::quiet_agent_settings();
    agent_settings.stun_url = "";  // nothing leaves the machine
    auto dom = std::make_shared<gateway::DomConnectionServer>(starter, gateway::DomLimits{});
    agent_.start(io_, service_, dir_ / "data", session::Catalog{entry_}, starter, dom, std::move(agent_settings));
  }

  awaitable<void> request(int n, Value command) { return link_test::send_request(service_, n, std::move(command)); }
  // The "result" of every reply to request n on the newest connection.
  awaitable<std::vector<Value>> replies_to(int n, int timeout_ms = 20000) {
    return link_test::replies_to(service_, n, timeout_ms);
  }

  // The viewer's offer for the application through the service, the answer back, the
  // channel open and the handshake done.
  awaitable<bool> open_dom(ViewerChild& viewer) {
    Value connected = Value::object();
    connected["connections"] = 1;
    auto connecting = service_.wait(connected);
    (void)co_await std::move(connecting);
    if (!co_await viewer.next("ready", {}, 60s)) co_return false;
    viewer.send({{"type", "start"}});
    auto offer = co_await viewer.next("offer");
    if (!offer) co_return false;
    Value command{{"type", "dom-offer"}, {"id", kStream}, {"applicationId", application_id_},
                  {"offer", (*offer)["sdp"]}, {"key", kKey}, {"iceServers", Value::array()}};
    co_await request(1, std::move(command));
    auto replies = co_await replies_to(1, 60000);
    if (replies.size() != 1 || !replies[0].contains("answer")) {
      ADD_FAILURE() << "the dom-offer was not answered: " << Value(replies).dump();
      co_return false;
    }
    viewer.send({{"type", "answer"}, {"sdp", replies[0]["answer"]}, {"candidates", replies[0]["candidates"]}});
    if (!co_await viewer.next("open")) co_return false;
    viewer.send({{"type", "send"}, {"value", {{"type", "hello"}, {"key", kKey}}}});
    auto ready = co_await viewer.next("message");
    co_return ready && (*ready)["value"] == Value({{"type", "ready"}});
  }

  // A page-level command from the viewer for the DOM connection's stream.
  static Value input(Value command) {
    return {{"type", "send"}, {"value", {{"type", "application-input"}, {"id", kStream}, {"command", std::move(command)}}}};
  }

  // Set before start_agent: stands between the DOM connections and their sessions.
  std::function<std::shared_ptr<session::SessionStarter>(std::shared_ptr<session::SessionStarter>)> wrap_;

  asio::io_context io_;
  link_test::StandIn service_;
  fs::path dir_, desktop_file_;
  applications::formats::CatalogEntry entry_;
  std::string application_id_, page_url_, page_address_;
  std::uint16_t debug_port_ = 0;
  std::optional<test_support::ChildService> server_;
  std::optional<common::process::Child> chromium_;
  bool ready_ = false;
  platform::QuerySettings saved_query_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  link_test::AgentRig agent_;
};

}  // namespace bridge::capture_rig
