// Style capture against headless Chromium: linked sheets with an import and
// an image served from 127.0.0.1, a sheet the parser refuses, and the compiled
// text pushed back into the page.
#include <string>
#include <vector>

#include "bridge/sources/devtools/json_object.hpp"
#include "bridge/sources/devtools/native_hooks.hpp"
#include "bridge/sources/devtools/native_routing.hpp"
#include "bridge/sources/devtools/style_capture.hpp"
#include "bridge/sources/tests/page_rig.hpp"

namespace {

namespace cdp = bridge::cdp;
using common::json::Value;
using page_rig::Browser;
using page_rig::eval;
using page_rig::must;
using page_rig::open_tab;

test_support::ChildService serve_folder() {
  return test_support::start_service({.argv = {"node", ORVELLA_NATIVE_DIR "/serve.mjs"}});
}

// Navigates the page to `url` and gives the events up to its load.
boost::asio::awaitable<std::vector<cdp::Event>> load(cdp::CdpSession& session, std::string url) {
  auto navigated = co_await cdp::command(session, "Page.navigate", bridge::devtools::object("url", url));
  must(std::move(navigated), "Page.navigate");
  std::vector<cdp::Event> events = session.take_events();
  for (;;) {
    if (!events.empty() && events.back().method == "Page.loadEventFired") co_return events;
    auto next = co_await common::async::with_timeout(std::chrono::seconds(10), cdp::next_event(session));
    if (!next || !*next) throw std::runtime_error("the page did not load");
    events.push_back(std::move(**next));
  }
}

TEST(StyleCapture, LinkedSheetsCompileWithImportsAndImagesInlined) {
  Browser browser;
  browser.start();
  auto server = serve_folder();
  boost::asio::io_context io;
  test_support::run(io, [&]() -> boost::asio::awaitable<void> {
    const std::string address = co_await open_tab(browser);
    auto connected = co_await cdp::connect_page(address, test_support::browser_limits());
    auto session = must(std::move(connected), "connect");
    const std::string origin = "http://127.0.0.1:" + std::to_string(*server.port());
    static constexpr const char* domains[] = {"Runtime.enable", "Page.enable", "DOM.enable", "CSS.enable"};
    for (const char* method : domains) {
      auto enabled = co_await cdp::command(session, method, Value::object());
      must(std::move(enabled), method);
    }
    bridge::styles::SheetTable table;
    auto events = co_await load(session, origin + "/");
    // Enabling again announces every sheet of the loaded document.
    auto off = co_await cdp::command(session, "CSS.disable", Value::object());
    must(std::move(off), "CSS.disable");
    auto on = co_await cdp::command(session, "CSS.enable", Value::object());
    must(std::move(on), "CSS.enable");
    for (auto& event : session.take_events()) events.push_back(std::move(event));
    for (const auto& event : events) {
      auto changed = bridge::styles::parse_sheet_event(table, event.method, event.params);
      must(std::move(changed), event.method);
    }
    EXPECT_EQ(table.size(), 3u) << "site.css, the sheet it imports and broken.css; the inline one is left out";

    auto captured = co_await bridge::styles::capture_styles(session, table);
    const Value styles = must(std::move(captured), "capture");
    EXPECT_FALSE(styles.contains(origin + "/css/broken.css")) << "a sheet postcss cannot parse is left out";
    CO_ASSERT(styles.contains(origin + "/css/site.css"));
    const std::string site = styles[origin + "/css/site.css"];
    EXPECT_NE(site.find("@media screen{.part { color: blue }"), std::string::npos) << site;
    EXPECT_NE(site.find("url(\"data:image/png;base64,iVBORw0KGgo"), std::string::npos) << site;
    EXPECT_NE(site.find("url(\"data:image/gif;base64,R0lGODlhAQABAAAAACw=\")"), std::string::npos) << site;
    EXPECT_EQ(co_await eval(session, "typeof OVStyles"), "undefined");

    // Nothing linked that can still be read: the empty object, no script run.
    bridge::styles::SheetTable gone;
    gone["nope"] = bridge::styles::Header{"nope", "F", origin + "/gone.css", false};
    auto empty = co_await bridge::styles::capture_styles(session, gone);
    EXPECT_EQ(common::json::write(must(std::move(empty), "capture of a gone sheet")), "{}");
    co_await cdp::close(std::move(session));
  });
}

// The preload world of an Electron page: an isolated world under Electron's
// name whose Sentry bridge closes over the ipcRenderer, declared in an
// anonymous function.
constexpr const char* preload_script = R"((function () {
  const electron = { ipcRenderer: { invoke: async () => "own", emit: (...args) => (window.emitted ||= []).push(args) } };
  window.__SENTRY_IPC__ = { "sentry-ipc": { sendRendererStart: function () { return electron.ipcRenderer; } } };
  return true;
})())";

boost::asio::awaitable<common::Result<Value>> next_binding_call(cdp::CdpSession& session) {
  for (;;) {
    auto next = co_await common::async::with_timeout(std::chrono::seconds(10), cdp::next_event(session));
    if (!next || !*next) co_return common::fail("no binding call came");
    if ((*next)->method == "Runtime.bindingCalled") co_return (*next)->params;
  }
}

TEST(NativeHooks, APreloadFilePickGoesThroughTheBindingAndBack) {
  Browser browser;
  browser.start();
  auto server = serve_folder();
  boost::asio::io_context io;
  test_support::run(io, [&]() -> boost::asio::awaitable<void> {
    const std::string address = co_await open_tab(browser);
    auto connected = co_await cdp::connect_page(address, test_support::browser_limits());
    auto session = must(std::move(connected), "connect");
    auto enabled = co_await cdp::command(session, "Runtime.enable", Value::object());
    must(std::move(enabled), "Runtime.enable");
    auto page_on = co_await cdp::command(session, "Page.enable", Value::object());
    must(std::move(page_on), "Page.enable");
    (void)co_await load(session, "http://127.0.0.1:" + std::to_string(*server.port()) + "/");
    auto tree = co_await cdp::command(session, "Page.getFrameTree", Value::object());
    const std::string frame = must(std::move(tree), "frame tree")["frameTree"]["frame"]["id"];
    const std::string target = address.substr(address.rfind('/') + 1);
    (void)session.take_events();

    auto world = co_await cdp::command(session, "Page.createIsolatedWorld",
                                       bridge::devtools::object("frameId", frame, "worldName", "Electron Isolated Context"));
    const std::uint64_t context = must(std::move(world), "isolated world")["executionContextId"];
    auto prepared = co_await bridge::native::evaluate_preload(session, context, preload_script);
    must(std::move(prepared), "preload script");
    Value created;
    for (auto& event : session.take_events())
      if (event.method == "Runtime.executionContextCreated" && event.params["context"]["id"] == context) created = event.params;
    CO_ASSERT(!created.is_null());

    // Another application gets nothing; this one gets its preload hooks.
    auto other = bridge::native::NativeRequests::for_page("notepad", frame, target);
    auto skipped = co_await bridge::native::install_hooks(other, session, created);
    must(std::move(skipped), "install for another app");
    EXPECT_FALSE(other.hook_context);
    auto requests = bridge::native::NativeRequests::for_page("chatgpt", frame, target);
    auto installed = co_await bridge::native::install_hooks(requests, session, created);
    must(std::move(installed), "install");
    EXPECT_EQ(requests.hook_context, context);

    auto picked = co_await bridge::native::evaluate_preload(
        session, context,
        "window.__SENTRY_IPC__['sentry-ipc'].sendRendererStart().invoke('codex_desktop:message-from-view',"
        "{type:'fetch',url:'vscode://codex/pick-files',requestId:'r1',body:JSON.stringify({acceptedFileExtensions:['png']})})"
        ".then(()=>true),true");
    must(std::move(picked), "pick");
    auto call = co_await next_binding_call(session);
    auto parsed = bridge::native_dialogs::parse_request(requests, must(std::move(call), "binding call"));
    auto request = must(std::move(parsed), "parse");
    CO_ASSERT(request.has_value());
    const auto& file = std::get<bridge::native_dialogs::FileRequest>(*request);
    EXPECT_EQ(file.options.accept, ".png");
    EXPECT_TRUE(file.options.multiple);

    Value paths = Value::array();
    paths.push_back("/home/u/a.png");
    auto finished = co_await bridge::native::finish_request(session, requests, file.id, bridge::native::NativeRequestKind::file, paths);
    must(std::move(finished), "finish");
    auto emitted = co_await bridge::native::evaluate_preload(session, context, "window.emitted");
    const Value answer = must(std::move(emitted), "emitted");
    EXPECT_EQ(common::json::write(answer.at(0).at(2).at("body")),
              R"({"files":[{"fsPath":"/home/u/a.png","label":"a.png","path":"/home/u/a.png"}]})");
    auto again = co_await bridge::native::finish_request(session, requests, file.id, bridge::native::NativeRequestKind::file, paths);
    EXPECT_EQ(again.error().message(), "native request expired");

    // Disposal restores the application's own invoke.
    auto disposed = co_await bridge::native::evaluate_preload(session, context, "globalThis.__ovChatGptExternalHook?.dispose();true");
    must(std::move(disposed), "dispose");
    auto own = co_await bridge::native::evaluate_preload(
        session, context, "window.__SENTRY_IPC__['sentry-ipc'].sendRendererStart().invoke('x')");
    EXPECT_EQ(must(std::move(own), "own invoke"), "own");
    co_await cdp::close(std::move(session));
  });
}

}  // namespace
