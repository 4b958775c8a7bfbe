// The page capture from end to end, under Xvfb inside the test network namespace: the service
// stand-in's device-command connection, the real agent, gateway, DOM connection, session and
// capture task; a catalog entry "chromium" with a profile of its own and an XDG entry that
// starts /usr/lib/chromium/chromium; that Chromium, started here on a page with a picture, a
// changing canvas and a text area; and a viewer in a second Chromium. The viewer sees the
// application ready, a full snapshot and a media packet with a PNG; it answers the canvas
// video and decodes frames; a typed key comes back as its focus; closing the DOM connection
// leaves the page without the recorder's stream.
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

}  // namespace
