// The page capture from end to end, under Xvfb inside the test network namespace: the service
// stand-in's device-command connection, the real agent, gateway, DOM connection, session and
// capture task; a catalog entry "chromium" with a profile of its own and an XDG entry that
// starts /usr/lib/chromium/chromium; that Chromium, started here on a page with a picture, a
// changing canvas and a text area; and a viewer in a second Chromium. The viewer sees the
// application ready, a full snapshot and a media packet with a PNG; it answers the canvas
// video and decodes frames; a typed key comes back as its focus; closing the DOM connection
// leaves the page without the recorder's stream. Under the ChatGPT entry, a preload world that
// is there before the attach keeps its hooks, and its menu and file requests reach the viewer.
#include <gtest/gtest.h>

#include "bridge/link/tests/capture_rig.hpp"

namespace {

using namespace bridge::capture_rig;
namespace application_capture = bridge::application_capture;
using bridge::link_test::ViewerChild;
using boost::asio::awaitable;
using common::json::Value;
using namespace std::chrono_literals;

class PageCaptureEndToEnd : public CaptureRig {};

TEST_F(PageCaptureEndToEnd, ViewerGetsThePageItsPicturesVideoAndFocusThenTheRecorderLeaves) {
  start_application();
  if (HasFatalFailure()) return;
  ViewerChild viewer(io_);
  ASSERT_TRUE(viewer.start(DOM_VIEWER_DIR "/viewer.mjs"));
  start_agent(std::make_shared<application_capture::CaptureSettings>());
  test_support::run(io_, [&]() -> awaitable<void> {
    CO_ASSERT(co_await open_dom(viewer));
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(test_support::scaled(60s));

    // The capture attaches the running Chromium's page and the session reports the application ready.
    auto ready = co_await viewer.find("message", application_message("application-ready"), limit);
    CO_ASSERT(ready);
    EXPECT_EQ(*inner(*ready), Value({{"applicationId", application_id_}, {"dom", true}, {"mode", "dom"},
                                     {"type", "application-ready"}}));
    auto reset = co_await viewer.find("message", application_message("reset"), 1s);
    CO_ASSERT(reset);
    const std::string stream = (*inner(*reset))["stream"].get<std::string>();
    EXPECT_EQ(co_await attach_rig::look(page_address_, "window.__ovStream"), stream);

    // A full snapshot of the page, then a media packet with the picture as a PNG.
    EXPECT_TRUE(co_await viewer.find("message", application_message("event", [](const Value& m) {
      return recorder_event(m, 2);
    }), limit)) << "no full snapshot";
    auto packet = co_await viewer.find("packet", [](const Value& p) {
      if (p["message"].value("type", "") != "surfaces" || p["images"].empty()) return false;
      for (const auto& image : p["images"])
        if (!image.value("png", false) || image.value("length", 0) <= 8) return false;
      return true;
    }, limit);
    CO_ASSERT(packet);
    EXPECT_EQ((*packet)["message"]["stream"], stream);
    EXPECT_EQ((*packet)["rest"], 0) << "bytes after the last picture";

    // A typed key into the focused text area comes back as its focus report.
    viewer.send(input({{"type", "key"}, {"stream", stream}, {"key", "a"}, {"modifiers", 0}, {"sequence", 1}}));
    auto focus = co_await viewer.find("message", application_message("focus", [](const Value& m) {
      return m.value("sequence", 0) == 1;
    }), limit);
    CO_ASSERT(focus);
    EXPECT_EQ((*inner(*focus))["focus"].value("kind", ""), "control") << inner(*focus)->dump();

    // The changing canvas is offered as video; the viewer's answer reaches the page and frames decode.
    auto answered = co_await viewer.find("video", [](const Value& v) { return v.value("event", "") == "answered"; }, limit);
    EXPECT_TRUE(answered) << "no canvas video offer answered";
    if (answered) {
      EXPECT_EQ((*answered)["stream"], stream);
      EXPECT_EQ((*answered)["tracks"], 1);
    }
    auto decoded = co_await viewer.find("video", [](const Value& v) { return v.value("event", "") == "decoded"; }, limit);
    EXPECT_TRUE(decoded) << "no canvas video frame decoded";
    if (decoded) {
      EXPECT_GT((*decoded)["framesDecoded"].get<int>(), 0);
    }

    // Closing the application's DOM connection ends the capture, whose teardown removes the recorder.
    Value close{{"type", "dom-close"}, {"id", kStream}, {"applicationId", application_id_}};
    co_await request(2, std::move(close));
    auto closed = co_await replies_to(2, 30000);
    CO_ASSERT(closed.size() == 1);
    EXPECT_EQ(closed[0], Value({{"messages", Value::array()}}));
    EXPECT_EQ(co_await attach_rig::look(page_address_, "typeof window.__ovStream"), "undefined");
  }, 240s);
}

// An Electron application's preload world: the Sentry bridge closes over the ipcRenderer, and
// the page asks its preload for a menu, a file or the hooks it sees through DOM events, as an
// application's page asks through its context bridge.
constexpr const char* preload_script = R"((function () {
  const electron = { ipcRenderer: { invoke: async () => "own", emit: () => {} } };
  window.__SENTRY_IPC__ = { "sentry-ipc": { sendRendererStart: function () { return electron.ipcRenderer; } } };
  // (the document has no element yet when this runs)
  const root = () => document.documentElement;
  document.addEventListener("ov-test-hooks", () => {
    root().dataset.hooks = JSON.stringify([typeof globalThis.__ovNativeFiles, typeof globalThis.__ovDirectories,
                                         typeof globalThis.__ovMenuRequests, typeof globalThis.__ovChatGptExternalHook]);
  });
  document.addEventListener("ov-test-menu", () => {
    electron.ipcRenderer.invoke("codex_desktop:show-context-menu", [{ label: "Copy", id: "copy" }, { label: "Paste", id: "paste" }])
      .then((chosen) => { root().dataset.menu = JSON.stringify(chosen); });
  });
  document.addEventListener("ov-test-file", () => {
    electron.ipcRenderer.invoke("codex_desktop:message-from-view",
                                { type: "fetch", url: "vscode://codex/pick-file", requestId: "r1", body: "" });
  });
})())";

// The page reloaded with the preload world in it, as in any running Electron application (the
// world stays with the document when the session that asked for it closes).
awaitable<void> add_preload_world(std::string address) {
  namespace cdp = bridge::cdp;
  auto connected = co_await cdp::connect_page(address, test_support::browser_limits());
  cdp::CdpSession session = attach_rig::must(std::move(connected), "connect");
  auto paged = co_await cdp::command(session, "Page.enable", Value::object());
  attach_rig::must(std::move(paged), "Page.enable");
  Value preload{{"source", preload_script}, {"worldName", "Electron Isolated Context"}};
  auto added = co_await cdp::command(session, "Page.addScriptToEvaluateOnNewDocument", std::move(preload));
  attach_rig::must(std::move(added), "preload");
  auto reloaded = co_await cdp::command(session, "Page.reload", Value::object());
  attach_rig::must(std::move(reloaded), "Page.reload");
  bool loaded = false;
  for (auto& event : session.take_events()) loaded = loaded || event.method == "Page.loadEventFired";
  while (!loaded) {
    auto next = co_await async::with_timeout(test_support::scaled(20s), cdp::next_event(session));
    if (!next || !*next) throw std::runtime_error("the page did not load again");
    loaded = (*next)->method == "Page.loadEventFired";
  }
  co_await cdp::close(std::move(session));
}

// The ChatGPT catalog entry on a page whose preload world is there before the capture attaches:
// the attach hooks the world and the loop then serves the same context's event again. One set of
// hooks stays after that, and the preload's menu and file requests reach the viewer.
TEST_F(PageCaptureEndToEnd, APreloadWorldThereAtAttachKeepsItsHooksAndItsRequestsReachTheViewer) {
  start_application();
  if (HasFatalFailure()) return;
  test_support::run(io_, add_preload_world(page_address_), 60s);
  entry_.id = "chatgpt";
  ViewerChild viewer(io_);
  ASSERT_TRUE(viewer.start(DOM_VIEWER_DIR "/viewer.mjs"));
  start_agent(std::make_shared<application_capture::CaptureSettings>());
  test_support::run(io_, [&]() -> awaitable<void> {
    CO_ASSERT(co_await open_dom(viewer));
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(test_support::scaled(60s));
    CO_ASSERT(co_await viewer.find("message", application_message("application-ready"), limit));
    auto reset = co_await viewer.find("message", application_message("reset"), limit);
    CO_ASSERT(reset);
    const std::string stream = (*inner(*reset))["stream"].get<std::string>();

    // One more page event after the ready: the events queued while attaching have been served.
    (void)co_await attach_rig::look(page_address_, "document.getElementById('tick').firstChild.data = 'after ready', true");
    CO_ASSERT(co_await viewer.find("message", application_message("event", [](const Value& m) {
      return recorder_event(m, 3) && m["event"].get<std::string>().find("after ready") != std::string::npos;
    }), limit));
    EXPECT_EQ(co_await attach_rig::look(page_address_,
                                        "document.dispatchEvent(new Event('ov-test-hooks')), document.documentElement.dataset.hooks"),
              R"(["object","object","object","object"])");

    // The preload's context menu reaches the viewer, and its choice the page.
    (void)co_await attach_rig::look(page_address_, "document.dispatchEvent(new Event('ov-test-menu')), true");
    auto menu = co_await viewer.find("message", application_message("native-menu", [](const Value& m) {
      return m.contains("menu") && m["menu"].is_object();
    }), limit);
    CO_ASSERT(menu);
    const Value& shown = (*inner(*menu))["menu"];
    CO_ASSERT(shown["items"].size() == 2u);
    EXPECT_EQ(shown["items"][0]["label"], "Copy");
    viewer.send(input({{"type", "native-menu"}, {"stream", stream}, {"id", shown["id"]}, {"item", shown["items"][0]["id"]}}));
    // (the page writes the choice into an attribute, which the recorder reports)
    CO_ASSERT(co_await viewer.find("message", application_message("event", [](const Value& m) {
      return recorder_event(m, 3) && m["event"].get<std::string>().find("data-menu") != std::string::npos;
    }), limit));
    EXPECT_EQ(co_await attach_rig::look(page_address_, "document.documentElement.dataset.menu ?? null"),
              R"({"id":"copy"})");

    // The preload's file pick reaches the viewer as an upload.
    (void)co_await attach_rig::look(page_address_, "document.dispatchEvent(new Event('ov-test-file')), true");
    auto upload = co_await viewer.find("message", application_message("file-upload", [](const Value& m) {
      return m.value("event", "") == "open";
    }), limit);
    CO_ASSERT(upload);
    EXPECT_EQ((*inner(*upload))["stream"], stream);
  }, 240s);
}

}  // namespace
