// The DevTools session and the endpoint reads against the scripted peer:
// what a browser never sends (wrong ids, binary and close frames, silence,
// full queues, late answers) and the caps of every HTTP document.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "bridge/sources/devtools/cdp.hpp"
#include "bridge/sources/devtools/endpoint.hpp"
#include "common/async/timer.hpp"
#include "common/json/value.hpp"
#include "tests/support/chromium.hpp"
#include "tests/support/devtools_peer.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/run.hpp"

namespace bridge {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using common::json::Value;
using Json = test_support::DevToolsPeer::Entry;

constexpr const char* kPage = "/devtools/page/P";

// A page whose commands run `commands` (method -> actions).
Json page_script(Json commands) {
  Json script;
  script["ws"][kPage]["commands"] = std::move(commands);
  return script;
}

Json reply(Json result = Json::object()) { return Json{{"reply", std::move(result)}}; }
Json event(std::string method, Json params = Json::object()) {
  return Json{{"event", {{"method", std::move(method)}, {"params", std::move(params)}}}};
}

std::string error_text(const auto& result) { return result.ok() ? std::string() : result.error().message(); }

class Session : public ::testing::Test {
protected:
  template <class T>
  T run(asio::awaitable<T> aw) {
    return test_support::run(io_, std::move(aw));
  }
  cdp::CdpSession open(test_support::DevToolsPeer& peer, cdp::Limits limits = {}) {
    auto session = run(cdp::connect_page(peer.ws(kPage), limits));
    if (!session.ok()) throw std::runtime_error(session.error().chain());
    return std::move(*session);
  }
  common::Result<Value> command(cdp::CdpSession& s, std::string method) {
    return run(cdp::command(s, std::move(method), Value::object()));
  }
  // The commands the peer saw, once it logged `count` of them.
  std::vector<std::string> methods_seen(const test_support::DevToolsPeer& peer, std::size_t count) {
    EXPECT_TRUE(peer.wait_for("command", count));
    std::vector<std::string> out;
    for (const auto& e : peer.entries("command")) out.push_back(e["method"].get<std::string>() + "#" + std::to_string(e["id"].get<int>()));
    return out;
  }

  asio::io_context io_;
};

TEST_F(Session, CommandsInOrderWithPingsAndEventsBetween) {
  test_support::DevToolsPeer peer(page_script({
      {"A.first", {{{"ping", "p1"}}, event("E.one", {{"n", 1}}), reply({{"v", 1}})}},
      {"A.second", {event("Runtime.executionContextCreated", {{"context", {{"id", 3}}}}),
                    event("Runtime.executionContextCreated", {{"context", {{"id", 4}}}}), reply(nullptr)}},
  }));
  auto s = open(peer);
  auto first = command(s, "A.first");
  ASSERT_TRUE(first.ok()) << first.error().chain();
  EXPECT_EQ(common::json::write(*first), R"({"v":1})");
  EXPECT_TRUE(peer.wait_for("pong"));
  EXPECT_EQ(peer.entries("pong")[0]["data"], "p1");
  auto second = command(s, "A.second");
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->is_null());
  EXPECT_EQ(methods_seen(peer, 2), (std::vector<std::string>{"A.first#1", "A.second#2"}));
  EXPECT_EQ(s.last_id(), 2u);

  // The first queued event comes from the queue, with its size taken off.
  ASSERT_EQ(s.queued_events(), 3u);
  const auto before = s.queued_bytes();
  auto e = run(cdp::next_event(s));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->method, "E.one");
  EXPECT_EQ(before - s.queued_bytes(), std::string(R"({"method":"E.one","params":{"n":1}})").size());
  // Each event carries its frame's length on, for the queues that hold it next.
  EXPECT_EQ(e->size, std::string(R"({"method":"E.one","params":{"n":1}})").size());
  const auto rest = s.take_events();
  EXPECT_EQ(cdp::execution_context_ids(rest), (std::vector<std::uint64_t>{3, 4}));
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].size,
            std::string(R"({"method":"Runtime.executionContextCreated","params":{"context":{"id":3}}})").size());
  EXPECT_EQ(s.queued_events(), 0u);
  EXPECT_EQ(s.queued_bytes(), 0u);
  // No Origin header: Chromium refuses a connection that names one.
  ASSERT_TRUE(peer.wait_for("open"));
  EXPECT_TRUE(peer.entries("open")[0]["origin"].is_null());
}

TEST_F(Session, AnyReadLoopFailureFailsTheSessionForGood) {
  struct Case {
    const char* name;
    Json actions;
  };
  const Case cases[] = {
      {"wrong id", {{{"raw", R"({"id":999,"result":{}})"}}}},
      {"binary frame", {{{"binary", "x"}}}},
      {"close frame", {{{"close", true}}}},
      {"connection ended", {{{"end", true}}}},
      {"error answer", {{{"error", {{"code", -32000}, {"message", "boom"}}}}}},
      {"no result", {{{"raw", R"({"id":$ID})"}}}},
      {"malformed JSON", {{{"raw", "{"}}}},
      {"event without a text method", {{{"raw", R"({"method":5})"}}}},
      {"contexts cleared", {event("Runtime.executionContextsCleared"), reply()}},
      {"silence", Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::DevToolsPeer peer(page_script({{"A.b", c.actions}, {"*", {reply()}}}));
    auto s = open(peer, {10s, 300ms, 1s});
    auto r = command(s, "A.b");
    EXPECT_EQ(error_text(r), "page debug command failed or timed out");
    if (!r.ok()) {
      EXPECT_EQ(r.error().causes().front(), "command A.b") << "the method is the first cause";
    }
    EXPECT_TRUE(s.failed());
    EXPECT_EQ(error_text(command(s, "A.c")), "page debug connection failed");
    EXPECT_EQ(error_text(run(cdp::next_event(s))), "page debug connection failed");
    EXPECT_EQ(s.last_id(), 1u) << "a refused command takes no id";
    EXPECT_EQ(methods_seen(peer, 1), (std::vector<std::string>{"A.b#1"}));
  }
}

TEST_F(Session, ToleratedErrorsAndRefusalsBeforeSending) {
  const Json other = {{"error", {{"code", -32000}, {"message", "No target with given id"}}}};
  test_support::DevToolsPeer peer(page_script({
      {"CSS.getStyleSheetText", {{{"error", {{"code", -32000}, {"message", "No style sheet"}}}}}},
  }));
  auto s = open(peer);
  auto sheet = run(cdp::optional_resource(s, "CSS.getStyleSheetText", {{"styleSheetId", "1"}}));
  ASSERT_TRUE(sheet.ok());
  EXPECT_TRUE(sheet->is_null());
  EXPECT_EQ(error_text(run(cdp::optional_resource(s, "Runtime.evaluate", Value::object()))),
            "unsupported optional resource");
  EXPECT_EQ(error_text(run(cdp::dispatch_input(s, "Input.insertText", Value::object()))), "invalid input method");
  EXPECT_EQ(s.last_id(), 1u);

  struct Case {
    Json answer;
    bool tolerated;
  };
  const Case windows[] = {
      {{{"error", {{"code", -32000}, {"message", "Browser window not found"}}}}, true},
      {{{"error", {{"code", -32601}, {"message", "'Browser.getWindowForTarget' wasn't found"}}}}, true},
      {other, false},
  };
  for (const auto& w : windows) {
    SCOPED_TRACE(w.answer.dump());
    peer.set_script(page_script({{"Browser.getWindowForTarget", {w.answer}}}));
    auto fresh = open(peer);
    auto r = run(cdp::optional_command(fresh, "Browser.getWindowForTarget", {{"targetId", "x"}}));
    EXPECT_EQ(r.ok(), w.tolerated);
    if (r.ok()) {
      EXPECT_TRUE(r->is_null());
    }
    EXPECT_EQ(fresh.failed(), !w.tolerated);
  }
  // The same error to a plain command fails it and the session.
  peer.set_script(page_script({{"CSS.getStyleSheetText", {{{"error", {{"code", -32000}, {"message", "x"}}}}}}}));
  auto plain = open(peer);
  EXPECT_EQ(error_text(run(cdp::command(plain, "CSS.getStyleSheetText", Value::object()))),
            "page debug command failed or timed out");
}

TEST_F(Session, EventQueueLimits) {
  struct Case {
    const char* name;
    Json actions;
    bool ok;
  };
  const Json small = {{"method", "E.x"}, {"params", Json::object()}};
  const std::uint64_t half = cdp::max_queued_bytes / 2;
  const Case cases[] = {
      {"1,024 events", {{{"event", small}, {"count", 1024}}, reply()}, true},
      {"1,025 events", {{{"event", small}, {"count", 1025}}, reply()}, false},
      {"exactly 32 MiB", {{{"event", small}, {"count", 2}, {"size", half}}, reply()}, true},
      {"a byte more", {{{"event", small}, {"size", half}}, {{"event", small}, {"size", half + 1}}, reply()}, false},
  };
  // Up to 32 MiB reach the session during one command: on a loaded machine that takes longer
  // than the command's default limit, which is not what these cases are about.
  cdp::Limits bulky;
  bulky.command = std::chrono::seconds(45);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::DevToolsPeer peer(page_script({{"A.b", c.actions}}));
    auto s = open(peer, bulky);
    auto r = command(s, "A.b");
    EXPECT_EQ(r.ok(), c.ok) << error_text(r);
    if (!c.ok) continue;
    const auto bytes = s.queued_bytes();
    const auto count = s.queued_events();
    ASSERT_TRUE(run(cdp::next_event(s)).ok());
    EXPECT_EQ(s.queued_events(), count - 1);
    EXPECT_EQ(bytes - s.queued_bytes(), bytes / count);
  }
}

TEST_F(Session, DialogDuringACommandRefusesItAndKeepsTheSession) {
  // The page opens a dialog while an evaluate runs and answers it only once
  // the dialog is closed.
  test_support::DevToolsPeer peer(page_script({
      {"Runtime.evaluate", {event("Page.javascriptDialogOpening", {{"type", "alert"}})}},
      {"Page.handleJavaScriptDialog",
       {event("Page.javascriptDialogClosed"), {{"answer", "Runtime.evaluate"}, {"reply", {{"result", {{"value", 1}}}}}},
        reply()}},
      {"A.b", {reply({{"after", true}})}},
  }));
  auto s = open(peer);
  EXPECT_EQ(error_text(run(cdp::evaluate(s, "alert(1)"))), "page waiting for dialog response");
  EXPECT_FALSE(s.failed());
  EXPECT_TRUE(s.dialog_open());
  EXPECT_EQ(error_text(command(s, "A.b")), "page waiting for dialog response");
  EXPECT_EQ(s.last_id(), 1u);
  ASSERT_TRUE(run(cdp::command(s, "Page.handleJavaScriptDialog", {{"accept", true}})).ok());
  EXPECT_FALSE(s.dialog_open());
  // The evaluate's late answer came before the dialog command's and was dropped.
  auto after = command(s, "A.b");
  ASSERT_TRUE(after.ok()) << after.error().chain();
  EXPECT_EQ(common::json::write(*after), R"({"after":true})");
  EXPECT_EQ(methods_seen(peer, 3),
            (std::vector<std::string>{"Runtime.evaluate#1", "Page.handleJavaScriptDialog#2", "A.b#3"}));
  auto events = s.take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].method, "Page.javascriptDialogOpening");
}

TEST_F(Session, InputDeferredByADialog) {
  for (bool rejected : {false, true}) {
    SCOPED_TRACE(rejected ? "late answer is an error" : "late answer");
    const Json late = rejected ? Json{{"answer", "Input.dispatchMouseEvent"}, {"error", {{"code", 1}, {"message", "m"}}}}
                               : Json{{"answer", "Input.dispatchMouseEvent"}, {"reply", Json::object()}};
    test_support::DevToolsPeer peer(page_script({
        {"Input.dispatchMouseEvent", {event("Page.javascriptDialogOpening", {{"type", "alert"}})}},
        {"Page.handleJavaScriptDialog", {reply(), event("Page.javascriptDialogClosed"), late, event("E.after")}},
    }));
    auto s = open(peer);
    auto sent = run(cdp::dispatch_input(s, "Input.dispatchMouseEvent", {{"type", "mousePressed"}}));
    ASSERT_TRUE(sent.ok()) << sent.error().chain();
    EXPECT_FALSE(*sent);
    EXPECT_TRUE(s.dialog_open());
    EXPECT_EQ(error_text(run(cdp::dispatch_input(s, "Input.dispatchKeyEvent", Value::object()))),
              "page waiting for dialog response");
    ASSERT_TRUE(run(cdp::command(s, "Page.handleJavaScriptDialog", {{"accept", true}})).ok());
    EXPECT_EQ(run(cdp::next_event(s))->method, "Page.javascriptDialogOpening");
    auto closed = run(cdp::next_event(s));
    ASSERT_TRUE(closed.ok());
    EXPECT_EQ(closed->method, "Page.javascriptDialogClosed");
    EXPECT_FALSE(s.dialog_open());
    auto next = run(cdp::next_event(s));
    if (rejected) {
      EXPECT_EQ(error_text(next), "deferred input rejected");
      EXPECT_TRUE(s.failed());
    } else {
      ASSERT_TRUE(next.ok()) << next.error().chain();
      EXPECT_EQ(next->method, "E.after");
      EXPECT_EQ(next->size, std::string(R"({"method":"E.after","params":{}})").size()) << "read from the socket";
    }
  }
}

TEST_F(Session, EventReadsAbandonedOrEnded) {
  test_support::DevToolsPeer peer(page_script({
      {"A.b", {reply(), {{"ping", "x"}}, event("E.one"), event("E.two"), {{"raw", R"({"id":77,"result":{}})"}}}},
  }));
  auto s = open(peer);
  ASSERT_TRUE(command(s, "A.b").ok());
  // Waits given up at once, over and over, lose nothing of what arrives.
  std::vector<std::string> got;
  for (int i = 0; i < 100000 && got.size() < 2; ++i) {
    auto e = run(common::async::with_timeout(0ms, cdp::next_event(s)));
    if (e) {
      ASSERT_TRUE(e->ok());
      got.push_back((*e)->method);
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"E.one", "E.two"}));
  EXPECT_FALSE(s.failed());
  // A response that is no deferred input is no event.
  EXPECT_FALSE(run(cdp::next_event(s)).ok());
  EXPECT_TRUE(s.failed());

  test_support::DevToolsPeer closing(page_script({{"A.b", {reply(), {{"close", true}}}}}));
  auto t = open(closing);
  ASSERT_TRUE(command(t, "A.b").ok());
  EXPECT_EQ(error_text(run(cdp::next_event(t))), "page debug connection closed");
  EXPECT_EQ(error_text(run(cdp::next_event(t))), "page debug connection failed");
}

TEST_F(Session, CloseIsBoundedAndConnectFailsCleanly) {
  test_support::DevToolsPeer peer(page_script({{"A.b", {reply(), {{"pause", true}}}}}));
  const auto close_limit = 200ms;
  auto s = open(peer, {10s, 10s, close_limit});
  ASSERT_TRUE(command(s, "A.b").ok());
  const auto start = std::chrono::steady_clock::now();
  run(cdp::close(std::move(s)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, close_limit + test_support::scaled(1800ms))
      << "the peer never reads the close frame";

  test_support::DevToolsPeer polite(page_script({{"A.b", {reply()}}}));
  run(cdp::close(open(polite)));
  EXPECT_TRUE(polite.wait_for("closed"));

  // Nobody listening yet: the connect fails as unreachable; once the peer
  // listens it succeeds.
  const auto port = test_support::free_loopback_port();
  Json late = page_script({{"A.b", {reply()}}});
  late["listen"] = false;
  test_support::DevToolsPeer later(late, port);
  auto refused = run(cdp::connect_page(later.ws(kPage)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), common::ErrorKind::unreachable) << refused.error().chain();
  later.listen();
  auto now = run(cdp::connect_page(later.ws(kPage)));
  ASSERT_TRUE(now.ok()) << now.error().chain();
  EXPECT_TRUE(later.wait_for("open"));
  // An address the kind refuses is refused before any connection.
  EXPECT_EQ(error_text(run(cdp::connect(later.ws("/devtools/browser/x"), cdp::EndpointKind::browser))),
            "invalid local page endpoint");
  EXPECT_EQ(later.entries("open").size(), 1u);
}

TEST_F(Session, InspectorAndBrowserEndpoints) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  Json script;
  script["ws"]["/*"]["commands"]["Runtime.evaluate"] = Json::array({reply({{"result", {{"value", "main"}}}})});
  test_support::DevToolsPeer peer(script);
  struct Case {
    std::string path;
    cdp::EndpointKind kind;
    bool accepted;
  };
  const Case cases[] = {
      {"/" + uuid, cdp::EndpointKind::inspector, true},
      {"/devtools/browser/" + uuid, cdp::EndpointKind::browser, true},
      {"/devtools/page/" + uuid, cdp::EndpointKind::inspector, false},
      {"/" + uuid + "/x", cdp::EndpointKind::inspector, false},
      {"/devtools/browser/" + uuid + "x", cdp::EndpointKind::browser, false},
  };
  std::size_t opened = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = run(cdp::connect(peer.ws(c.path), c.kind));
    ASSERT_EQ(s.ok(), c.accepted) << (s.ok() ? "" : s.error().chain());
    if (!s.ok()) {
      EXPECT_EQ(s.error().message(), "invalid local page endpoint");
      continue;
    }
    ++opened;
    EXPECT_EQ(run(cdp::evaluate(*s, "process.pid")).value(), "main");
    run(cdp::close(std::move(*s)));
  }
  peer.set_script(script);  // the log is complete up to here
  EXPECT_EQ(peer.entries("open").size(), opened) << "refused addresses open no connection";
}

// A JSON list body of exactly `size` bytes holding `entries` targets.
std::string list_body(std::size_t entries, std::size_t size = 0, bool inspector = false) {
  std::string body = "[";
  for (std::size_t i = 0; i < entries; ++i) {
    if (i) body += ",";
    body += inspector ? R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","type":"node"})"
                      : R"({"id":"T)" + std::to_string(i) + R"(","type":"page","title":"t","url":"about:blank"})";
  }
  body += "]";
  if (size > body.size()) body.append(size - body.size(), ' ');
  return body;
}

TEST_F(Session, EndpointReadsHoldTheirCaps) {
  Json http;
  auto serve = [&](const std::string& path, std::string body, int status = 200) {
    http[path] = {{"status", status}, {"body", std::move(body)}};
  };
  test_support::DevToolsPeer peer(Json{{"http", Json::object()}});
  struct Case {
    const char* name;
    std::string body;
    const devtools::Cap& cap;
    bool inspector;
    std::string error;
  };
  const Case cases[] = {
      {"1 MiB", list_body(1, 0x100000), devtools::browser_list_cap, false, ""},
      {"1 MiB + 1", list_body(1, 0x100001), devtools::browser_list_cap, false, "browser target list too large"},
      {"128 tabs", list_body(128), devtools::browser_list_cap, false, ""},
      {"129 tabs", list_body(129), devtools::browser_list_cap, false, "too many browser tabs"},
      {"64 targets", list_body(64), devtools::application_list_cap, false, ""},
      {"65 targets", list_body(65), devtools::application_list_cap, false, "too many targets"},
      {"16 inspectors", list_body(16, 0, true), devtools::inspector_list_cap, true, ""},
      {"17 inspectors", list_body(17, 0, true), devtools::inspector_list_cap, true, "too many inspector targets"},
      {"inspector 1 MiB + 1", list_body(1, 0x100001, true), devtools::inspector_list_cap, true,
       "inspector response too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve("/json/list", c.body);
    peer.set_script(Json{{"http", http}});
    std::string error;
    if (c.inspector)
      error = error_text(run(devtools::read_list<devtools::Listing::inspector>(peer.port(), c.cap)));
    else if (&c.cap == &devtools::application_list_cap)
      error = error_text(run(devtools::read_list<devtools::Listing::application>(peer.port(), c.cap)));
    else
      error = error_text(run(devtools::read_list<devtools::Listing::browser>(peer.port(), c.cap)));
    EXPECT_EQ(error, c.error);
  }

  const std::string version = R"({"webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/browser/x"})";
  for (std::size_t size : {std::size_t{0x10000}, std::size_t{0x10001}}) {
    serve("/json/version", version + std::string(size - version.size(), ' '));
    peer.set_script(Json{{"http", http}});
    EXPECT_EQ(error_text(run(devtools::read_version(peer.port()))),
              size == 0x10000 ? "" : "browser version response too large");
  }

  // A server error, a redirect (never followed) and silence.
  serve("/json/version", "{}", 503);
  http["/json/list"] = {{"status", 302}, {"headers", {{"location", "http://127.0.0.1:1/json/list"}}}, {"body", ""}};
  http["/json/held"] = {{"hold", true}};
  peer.set_script(Json{{"http", http}});
  auto failed = run(devtools::read_version(peer.port()));
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().chain().find("503"), std::string::npos) << failed.error().chain();
  auto redirected = run(devtools::read_list<devtools::Listing::browser>(peer.port(), devtools::browser_list_cap));
  ASSERT_FALSE(redirected.ok());
  EXPECT_EQ(redirected.error().message(), "EOF while parsing a value at line 1 column 0");
  auto held = run(devtools::get(peer.port(), "/json/held", 10, "x", 200ms));
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().kind(), common::ErrorKind::timed_out);
}

}  // namespace
}  // namespace bridge
