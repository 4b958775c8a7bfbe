// Snapshot cycles against headless Chromium with the real recorder: a page
// with one image gives a packet with its PNG, an unchanged page gives nothing,
// a new picture gives a new image id, and a page whose stream changed fails
// the cycle. Under the real operation loop, an unchanged page is looked at
// less and less, the page's events flow while a screenshot is awaited, and a
// step whose page goes meanwhile goes with it.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/thread_pool.hpp>

#include "bridge/sources/tests/page_rig.hpp"
#include "bridge/workspace/capture/loop.hpp"
#include "bridge/workspace/capture/surfaces.hpp"
#include "bridge/workspace/capture/tests/entries.hpp"
#include "common/async/channel.hpp"
#include "tests/support/devtools_peer.hpp"
#include "tests/support/eventually.hpp"

namespace {

namespace asio = boost::asio;
namespace media = bridge::media;
using boost::asio::awaitable;
using common::Result;
using common::json::Value;
using page_rig::capture_stream;
using Step = Result<std::optional<media::Packet>>;

// The JSON and the attachments of a packet.
struct Opened {
  Value message;
  std::string attachments;
};
Opened open_packet(const media::Packet& packet) {
  EXPECT_GE(packet.size(), 4u);
  const std::size_t length = (std::size_t{packet[0]} << 24) | (std::size_t{packet[1]} << 16) |
                             (std::size_t{packet[2]} << 8) | std::size_t{packet[3]};
  EXPECT_LE(4 + length, packet.size());
  const std::string json(packet.begin() + 4, packet.begin() + 4 + length);
  return {page_rig::json(json), std::string(packet.begin() + 4 + length, packet.end())};
}

class SurfacesPage : public ::testing::Test {
protected:
  void SetUp() override {
    if (!test_support::chromium_installed()) ORVELLA_SKIP_UNLESS_REQUIRED("no Chromium at /usr/lib/chromium/chromium");
    server.emplace(test_support::start_service(
        {.argv = {"node", ORVELLA_PAGE_DIR "/serve.mjs", ORVELLA_SURFACES_DIR "/page.html"}}));
    port = *server->port();
    browser.start();
  }

  void run(const std::function<awaitable<void>()>& body) { test_support::run(io, body, std::chrono::seconds(90)); }

  awaitable<bridge::dom::PageState> attached() {
    const std::string address = co_await page_rig::open_tab(browser);
    co_return co_await page_rig::attach(address, capture_stream, "http://127.0.0.1:" + std::to_string(port) + "/");
  }

  // Steps as the loop does, waiting the state's wait between steps, until a
  // cycle ends (no preparation left in flight).
  awaitable<Step> cycle(bridge::dom::PageState& page, const media::capture::SurfaceSettings& settings = {}) {
    const auto deadline = common::async::Clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto step = co_await media::capture::snapshot_step(state, page.session, page.stream, pool, settings);
      if (!step || !state.pending) co_return step;
      if (common::async::Clock::now() > deadline) co_return common::fail("the preparation did not end");
      co_await common::async::sleep(state.wait);
    }
  }

  asio::io_context io;
  asio::thread_pool pool{1};
  std::optional<test_support::ChildService> server;
  std::uint16_t port = 0;
  page_rig::Browser browser;
  media::capture::SurfaceState state;
};

TEST_F(SurfacesPage, AnImageGivesAPacketOnlyWhenItChanges) {
  run([&]() -> awaitable<void> {
    auto page = co_await attached();
    auto first = co_await cycle(page);
    CO_ASSERT(first.ok());
    CO_ASSERT(first->has_value());
    const Opened opened = open_packet(**first);
    const Value& message = opened.message;
    EXPECT_EQ(message["type"], "surfaces");
    EXPECT_EQ(message["stream"], capture_stream.to_string());
    CO_ASSERT(message["frames"].size() == 1u);
    const Value& frame = message["frames"][0];
    EXPECT_EQ(frame["rect"], (Value{{"x", 40.0}, {"y", 30.0}, {"width", 120.0}, {"height", 80.0}}));
    EXPECT_EQ(frame["layout"], (Value{{"width", 120.0}, {"height", 80.0}}));
    EXPECT_EQ(frame["image"]["$bytes"], 0);
    const std::size_t length = frame["image"]["length"].get<std::size_t>();
    EXPECT_EQ(opened.attachments.size(), length);
    EXPECT_EQ(opened.attachments.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // The picture is the image's own colour, at the viewport's scale.
    auto picture = media::decode_png(opened.attachments);
    CO_ASSERT(picture.ok());
    EXPECT_EQ(picture->width, 120u);
    EXPECT_EQ(picture->height, 80u);
    const std::size_t middle = (std::size_t{40} * 120 + 60) * picture->channels;
    EXPECT_EQ(picture->pixels[middle], 200);
    EXPECT_EQ(picture->pixels[middle + 1], 30);
    const std::string first_id = frame["imageId"].get<std::string>();
    EXPECT_EQ(state.images.at(frame["nodeId"].get<std::uint64_t>()).image_id, first_id);

    // Nothing changed: nothing is sent, and the period doubles; the wait is
    // the period less the cycle's own time (which the table test covers).
    using Duration = common::async::Clock::duration;
    EXPECT_EQ(state.period, std::chrono::milliseconds(100));
    const auto cycle_start = common::async::Clock::now();
    auto second = co_await cycle(page);
    const Duration took = common::async::Clock::now() - cycle_start;
    CO_ASSERT(second.ok());
    EXPECT_FALSE(second->has_value());
    EXPECT_EQ(state.period, std::chrono::milliseconds(200));
    EXPECT_LE(state.wait, std::max<Duration>({state.period, took / 4, std::chrono::milliseconds(10)}));
    EXPECT_GE(state.wait, std::chrono::milliseconds(10));

    // A new picture: a new id and its PNG.
    co_await page_rig::eval(page.session, "paint('rgb(20, 160, 40)')");
    auto third = co_await cycle(page);
    CO_ASSERT(third.ok());
    CO_ASSERT(third->has_value());
    const Opened changed = open_packet(**third);
    CO_ASSERT(changed.message["frames"].size() == 1u);
    EXPECT_NE(changed.message["frames"][0]["imageId"], first_id);
    EXPECT_TRUE(changed.message["frames"][0].contains("image"));

    // The image hidden: a packet with no frames and no attachments.
    co_await page_rig::eval(page.session, "document.getElementById('pic').style.display = 'none'; true");
    auto hidden = co_await cycle(page);
    CO_ASSERT(hidden.ok());
    CO_ASSERT(hidden->has_value());
    const Opened empty = open_packet(**hidden);
    EXPECT_EQ(empty.message["frames"], Value::array());
    EXPECT_TRUE(empty.attachments.empty());
    EXPECT_EQ(state.signature, "[]");
    co_await bridge::cdp::close(std::move(page.session));
  });
}

TEST_F(SurfacesPage, ACycleFailsForAnotherStreamOrAnOversizedScreenshot) {
  run([&]() -> awaitable<void> {
    auto page = co_await attached();
    // The screenshot's text over its limit.
    auto big = co_await cycle(page, media::capture::SurfaceSettings{.max_screenshot_text = 1000});
    CO_ASSERT(!big.ok());
    EXPECT_EQ(big.error().message(), "截图数据过大。");
    EXPECT_FALSE(state.pending.has_value());
    EXPECT_EQ(state.signature, "");

    // A preparation started for another stream is stale.
    auto started = co_await media::capture::snapshot_step(state, page.session, page.stream, pool, {});
    CO_ASSERT(started.ok());
    CO_ASSERT(state.pending.has_value());
    EXPECT_EQ(state.wait, std::chrono::milliseconds(10));
    auto stale = co_await media::capture::snapshot_step(state, page.session, page_rig::other_stream, pool, {});
    CO_ASSERT(!stale.ok());
    EXPECT_EQ(stale.error().message(), "媒体画面已失效。");
    media::capture::reset_surfaces(state);
    EXPECT_EQ(state.wait, std::chrono::milliseconds(100));

    // The page's stream overwritten: the cycle fails before anything is read.
    co_await page_rig::eval(page.session, "window.__ovStream = 'someone else'; true");
    auto overwritten = co_await cycle(page);
    CO_ASSERT(!overwritten.ok());
    EXPECT_EQ(overwritten.error().message(), "媒体画面已失效。");
    EXPECT_FALSE(state.pending.has_value());
    co_await bridge::cdp::close(std::move(page.session));
  });
}

namespace capture = bridge::application_capture;
namespace async = common::async;
using namespace std::chrono_literals;

// The operation loop running over the page of still.html (a canvas and an
// image that never change), its DevTools connections passed through the rig's
// peer `tap`: what a test sees of it.
struct StillLoop {
  capture::CaptureContext& context;
  async::Receiver<capture::Packet>& media;
  const std::vector<Value>& told;  // what the viewer was told, in order
  bool running;                    // the loop had not ended when the body returned
};

class SurfacesLoop : public SurfacesPage {
protected:
  // A relay rule for the page connections through the tap, holding back the
  // answers of `hold`.
  test_support::DevToolsPeer::Entry relay(const std::vector<std::string>& hold = {}) const {
    auto script = test_support::DevToolsPeer::Entry::object();
    script["ws"]["/devtools/page/*"]["relay"] = "ws://127.0.0.1:" + std::to_string(browser.port);
    if (!hold.empty()) script["ws"]["/devtools/page/*"]["hold"] = hold;
    return script;
  }

  // Once the tap holds back an answer to the loop, a DevTools connection of the
  // test's own to the page it was held for (an error when nothing is held in time).
  awaitable<common::Result<bridge::cdp::CdpSession>> page_of_held(const test_support::DevToolsPeer& tap) const {
    auto is_held = [&] { return !tap.entries("held").empty(); };
    const bool held = co_await test_support::co_eventually(is_held, test_support::scaled(20s));
    if (!held) co_return common::fail("nothing held back in time");
    std::string address =
        "ws://127.0.0.1:" + std::to_string(browser.port) + tap.entries("held").front()["path"].get<std::string>();
    auto connected = bridge::cdp::connect_page(std::move(address), test_support::browser_limits());
    co_return co_await std::move(connected);
  }

  void run_loop(const test_support::DevToolsPeer& tap, const std::function<awaitable<void>(StillLoop&)>& body,
                const std::function<void(capture::CaptureSettings&)>& adjust = {}) {
    auto still = test_support::start_service(
        {.argv = {"node", ORVELLA_PAGE_DIR "/serve.mjs", ORVELLA_SURFACES_DIR "/still.html"}});
    const std::string still_url = "http://127.0.0.1:" + std::to_string(*still.port()) + "/";
    auto settings = std::make_shared<capture::CaptureSettings>();
    settings->observer.pause = 1h;  // no tab list to watch here
    if (adjust) adjust(*settings);
    run([&]() -> awaitable<void> {
      const std::string address = co_await page_rig::open_tab(browser);
      auto page = co_await page_rig::attach(tap.ws(address.substr(address.find("/devtools/"))), capture_stream, still_url);
      capture::CaptureContext context(bridge::applications::formats::CatalogEntry{.id = "app"}, page_rig::uploads_root(), "",
                                      bridge::window_observer::spawn(io.get_executor(), settings->observer), settings);
      context.page.emplace(std::move(page));
      auto viewer = async::bounded_channel<capture::CaptureMessage>(capture::message_capacity);
      auto media = async::bounded_channel<capture::Packet>(16);
      std::vector<Value> told;
      auto read_viewer = [&]() -> awaitable<void> {
        for (;;) {
          auto message = co_await viewer.receiver.recv();
          if (!message) co_return;
          told.push_back(capture_entries::json(std::move(*message)));
        }
      };
      auto reading = async::spawn(io.get_executor(), read_viewer());
      bridge::pending_input::PendingInput in;
      auto loop = async::spawn(io.get_executor(), capture::operation_loop(context, in, viewer.sender, media.sender));
      StillLoop seen{context, media.receiver, told, false};
      auto tested = body(seen);
      co_await std::move(tested);
      EXPECT_FALSE(loop.is_finished()) << "the loop ended";
      loop.abort();
      (void)co_await loop.join();
      reading.abort();
      (void)co_await reading.join();
      auto left = std::exchange(context.page, std::nullopt);
      if (left) co_await bridge::cdp::close(std::move(left->session));
    });
  }
};

// After its first second, the loop over the unchanged page takes at most three
// screenshots a second.
TEST_F(SurfacesLoop, TheLoopBacksOffOnAnUnchangedPage) {
  const test_support::DevToolsPeer tap(relay());
  const auto screenshots = [&tap] {
    const auto commands = tap.entries("command");
    return std::count_if(commands.begin(), commands.end(),
                         [](const auto& c) { return c.value("method", "") == "Page.captureScreenshot"; });
  };
  run_loop(tap, [&](StillLoop& loop) -> awaitable<void> {
    // The first cycle sends both pictures; nothing changes after it.
    auto first = co_await async::with_timeout(test_support::scaled(20s), loop.media.recv());
    CO_ASSERT(first && *first);
    EXPECT_EQ(open_packet(**first).message["frames"].size(), 2u);
    co_await async::sleep(1s);
    const auto before = screenshots();
    co_await async::sleep(3s);
    const auto taken = screenshots() - before;
    EXPECT_LE(taken, 9) << "screenshots in 3 s of an unchanged page";
    EXPECT_GE(taken, 1) << "the page is still looked at";
    EXPECT_TRUE(loop.context.surfaces_enabled);
    for (const auto& m : loop.told) EXPECT_NE(m.value("type", ""), "error") << m.dump();
  });
}

// The recorder events that carry `mark` in what the viewer was told.
std::size_t marked_events(const std::vector<Value>& told, const std::string& mark) {
  return std::count_if(told.begin(), told.end(), [&](const Value& m) {
    return m.value("type", "") == "event" && m.value("event", "").find(mark) != std::string::npos;
  });
}

// While the first cycle's screenshot is held back in the tap, the page's
// recorder events still reach the viewer; once it is let go, that cycle's
// packet arrives with the canvas and the image in their own colours.
TEST_F(SurfacesLoop, PageEventsFlowWhileAScreenshotIsHeld) {
  test_support::DevToolsPeer tap(relay({"Page.captureScreenshot"}));
  run_loop(tap, [&](StillLoop& loop) -> awaitable<void> {
    // The page changes an attribute three times, through a connection of its own.
    auto side = co_await page_of_held(tap);
    CO_ASSERT(side.ok());
    for (int n = 1; n <= 3; ++n)
      co_await page_rig::eval(*side, "document.body.dataset.mark = 'held-" + std::to_string(n) + "', true");
    const bool flowed = co_await test_support::co_eventually([&] { return marked_events(loop.told, "held-3") == 1; },
                                                             test_support::scaled(5s));
    EXPECT_TRUE(flowed) << "no recorder event reached the viewer while the screenshot was held";
    EXPECT_EQ(marked_events(loop.told, "held-1"), 1u);
    EXPECT_EQ(marked_events(loop.told, "held-2"), 1u);
    auto early = co_await async::with_timeout(10ms, loop.media.recv());
    EXPECT_FALSE(early.has_value()) << "a packet before its screenshot";
    co_await bridge::cdp::close(std::move(*side));

    // Let go: the held cycle ends with both pictures.
    tap.set_script(relay());
    tap.release();
    auto packet = co_await async::with_timeout(test_support::scaled(20s), loop.media.recv());
    CO_ASSERT(packet && *packet);
    const Opened opened = open_packet(**packet);
    EXPECT_EQ(opened.message["stream"], capture_stream.to_string());
    const Value& frames = opened.message["frames"];
    CO_ASSERT(frames.size() == 2u);
    struct Expected {
      Value rect;
      std::uint8_t red, green, blue;
    };
    const Expected expected[] = {
        {Value{{"x", 40.0}, {"y", 30.0}, {"width", 160.0}, {"height", 120.0}}, 30, 120, 200},  // the canvas
        {Value{{"x", 240.0}, {"y", 30.0}, {"width", 120.0}, {"height", 80.0}}, 200, 30, 30},   // the image
    };
    for (std::size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      const Value& frame = frames[i];
      EXPECT_EQ(frame["rect"], expected[i].rect);
      CO_ASSERT(frame.contains("image"));
      const std::size_t at = frame["image"]["$bytes"].get<std::size_t>();
      std::size_t offset = 0;
      for (std::size_t j = 0; j < at; ++j) offset += frames[j]["image"]["length"].get<std::size_t>();
      auto picture = media::decode_png(opened.attachments.substr(offset, frame["image"]["length"].get<std::size_t>()));
      CO_ASSERT(picture.ok());
      const std::size_t middle =
          (std::size_t{picture->height / 2} * picture->width + picture->width / 2) * picture->channels;
      EXPECT_EQ(picture->pixels[middle], expected[i].red);
      EXPECT_EQ(picture->pixels[middle + 1], expected[i].green);
      EXPECT_EQ(picture->pixels[middle + 2], expected[i].blue);
    }
    EXPECT_TRUE(loop.context.surfaces_enabled);
    for (const auto& m : loop.told) EXPECT_NE(m.value("type", ""), "error") << m.dump();
  });
}

// A step whose screenshot is held when its page navigates is dropped with the
// page: the viewer hears of the page's change, and nothing of the step (no
// packet, no pause) even once the screenshot's answer comes.
TEST_F(SurfacesLoop, AStepHeldWhenItsPageGoesIsDroppedWithIt) {
  test_support::DevToolsPeer tap(relay({"Page.captureScreenshot"}));
  run_loop(tap, [&](StillLoop& loop) -> awaitable<void> {
    auto side = co_await page_of_held(tap);
    CO_ASSERT(side.ok());
    co_await page_rig::eval(*side, "setTimeout(() => location.reload(), 10), true");
    co_await bridge::cdp::close(std::move(*side));
    const bool gone = co_await test_support::co_eventually(
        [&] {
          return std::any_of(loop.told.begin(), loop.told.end(), [](const Value& m) {
            return m.value("type", "") == "state" && m.value("message", "") == capture::page_changed_text;
          });
        },
        test_support::scaled(20s));
    CO_ASSERT(gone);
    EXPECT_FALSE(loop.context.page.has_value());

    tap.set_script(relay());
    tap.release();
    auto packet = co_await async::with_timeout(1s, loop.media.recv());
    EXPECT_FALSE(packet.has_value()) << "a packet of the step whose page went";
    for (const auto& m : loop.told) EXPECT_NE(m.value("type", ""), "error") << m.dump();
    EXPECT_TRUE(loop.context.surfaces_enabled);
    EXPECT_FALSE(loop.context.surfaces.pending.has_value());
  });
}

// A dialog that the page opens while a step's screenshot is held ends the step
// at once, as a step on the page's own session gave way to it: the viewer gets
// the empty packet and the pause, and snapshots stay off. The cycles' command
// limit is an hour here, so a step left to wait on the dialog would never end.
TEST_F(SurfacesLoop, ADialogOpenedDuringAStepPausesSnapshotsAtOnce) {
  test_support::DevToolsPeer tap(relay({"Page.captureScreenshot"}));
  run_loop(
      tap,
      [&](StillLoop& loop) -> awaitable<void> {
        auto side = co_await page_of_held(tap);
        CO_ASSERT(side.ok());
        co_await page_rig::eval(*side, "setTimeout(() => alert('held'), 10), true");
        auto packet = co_await async::with_timeout(test_support::scaled(20s), loop.media.recv());
        CO_ASSERT(packet && *packet);
        EXPECT_EQ(open_packet(**packet).message["frames"], Value::array()) << "the pause's empty packet";
        const bool paused = co_await test_support::co_eventually(
            [&] {
              return std::any_of(loop.told.begin(), loop.told.end(), [](const Value& m) {
                return m.value("type", "") == "error" && m.value("message", "") == capture::surfaces_paused_text;
              });
            },
            test_support::scaled(5s));
        EXPECT_TRUE(paused) << "no pause told to the viewer";
        EXPECT_FALSE(loop.context.surfaces_enabled);
        co_await bridge::cdp::close(std::move(*side));
        tap.set_script(relay());
        tap.release();
      },
      [](capture::CaptureSettings& settings) { settings.attach.session.command = 1h; });
}

}  // namespace
