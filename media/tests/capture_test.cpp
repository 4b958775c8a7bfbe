#include "media/frame_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>

#include "media/capture_loop.hpp"
#include "media/tests/fake_capture.hpp"

// Its own namespace: the file shares its unit with the rest of the program.
namespace capture_cases {
namespace {

using media_test::FakeBackend;
using media_test::FakeSession;
using media_test::solid;

using media::CapturedFrame;
using media::FrameCapture;
using media::Rect;
using media::SessionRead;
using media::VideoTarget;

TEST(Popups, MenuLandsAtItsScaledScreenPlace) {
  // Owner 1920x1080 on screen, frame scaled to 1280x720, a 300x400 menu at (600, 300).
  const Rect owner{0, 0, 1920, 1080};
  const Rect menu{600, 300, 900, 700};
  auto frame = solid(1280, 720, 0, 0, 0);
  const auto source = solid(300, 400, 10, 20, 30);
  media::composite_popup(owner, menu, frame, 1280, 720, source, 300, 400);
  auto at = [&](int x, int y) { return frame[(std::size_t(y) * 1280 + std::size_t(x)) * 4 + 2]; };
  EXPECT_EQ(at(400, 200), 30);
  EXPECT_EQ(at(599, 465), 30);
  EXPECT_EQ(at(399, 200), 0);
  EXPECT_EQ(at(600, 300), 0);
  EXPECT_EQ(at(400, 199), 0);
  EXPECT_EQ(at(450, 466), 0);
}

TEST(Popups, AlphaCountsAsPremultiplied) {
  auto frame = solid(1, 1, 200, 200, 200, 7);
  const auto source = solid(1, 1, 100, 0, 255, 128);
  media::composite_popup({0, 0, 1, 1}, {0, 0, 1, 1}, frame, 1, 1, source, 1, 1);
  EXPECT_EQ(frame[0], 200);                    // (200 * 127 + 127) / 255 + 100
  EXPECT_EQ(frame[1], (200 * 127 + 127) / 255);
  EXPECT_EQ(frame[2], 255);                    // saturates
  EXPECT_EQ(frame[3], 255);
  // Alpha 0 leaves the frame alone, and a pop-up outside the owner draws nothing.
  auto untouched = solid(2, 2, 1, 2, 3, 4);
  const auto clear = solid(2, 2, 9, 9, 9, 0);
  media::composite_popup({0, 0, 2, 2}, {0, 0, 2, 2}, untouched, 2, 2, clear, 2, 2);
  media::composite_popup({0, 0, 2, 2}, {5, 5, 7, 7}, untouched, 2, 2, source, 1, 1);
  EXPECT_EQ(untouched, solid(2, 2, 1, 2, 3, 4));
}

TEST(Popups, MaskKeepsTheVisibleFrameOpaque) {
  auto pixels = solid(4, 2, 5, 5, 5, 77);
  media::mask_outside_frame(pixels, {10, 10, 14, 12}, {11, 10, 13, 11});
  std::vector<int> alpha;
  for (std::size_t i = 3; i < pixels.size(); i += 4) alpha.push_back(pixels[i]);
  EXPECT_EQ(alpha, (std::vector<int>{0, 255, 255, 0, 0, 0, 0, 0}));
  EXPECT_EQ(pixels[0], 5);
}

TEST(Crop, KeepsTheVisibleRectangleRowByRow) {
  // 4x3 picture at (100, 50); the visible frame is the 2x2 block at (101, 51).
  std::vector<std::uint8_t> pixels(4 * 3 * 4);
  for (std::size_t i = 0; i < pixels.size() / 4; ++i) pixels[i * 4] = static_cast<std::uint8_t>(i);
  std::uint32_t w = 4, h = 3;
  ASSERT_TRUE(media::crop_to_visible(pixels, w, h, {100, 50, 104, 53}, {101, 51, 103, 53}));
  EXPECT_EQ(w, 2u);
  EXPECT_EQ(h, 2u);
  ASSERT_EQ(pixels.size(), 16u);
  EXPECT_EQ(pixels[0], 5);
  EXPECT_EQ(pixels[4], 6);
  EXPECT_EQ(pixels[8], 9);
  EXPECT_EQ(pixels[12], 10);
  // A frame reaching outside the picture leaves it uncropped.
  std::uint32_t w2 = 4, h2 = 3;
  std::vector<std::uint8_t> other(48);
  EXPECT_FALSE(media::crop_to_visible(other, w2, h2, {100, 50, 104, 53}, {99, 50, 103, 53}));
  EXPECT_EQ(w2, 4u);
}

TEST(Black, SampledColourTest) {
  EXPECT_TRUE(media::is_black(std::vector<std::uint8_t>(4, 0)));
  EXPECT_TRUE(media::is_black({}));
  auto big = std::vector<std::uint8_t>(64 * 64 * 4, 0);
  for (std::size_t i = 3; i < big.size(); i += 4) big[i] = 255;
  EXPECT_TRUE(media::is_black(big));
  big[2] = 1;
  EXPECT_FALSE(media::is_black(big));
}

TEST(FitCaptureSize, Table) {
  struct Case {
    double resolution;
    std::uint32_t w, h, ew, eh;
  } cases[] = {{1440, 1920, 1080, 1920, 1080}, {720, 1920, 1080, 1280, 720},
               {0.5, 1920, 1080, 960, 540},    {1080, 3840, 2160, 1920, 1080},
               {1440, 10, 10, 64, 64}};
  for (const auto& c : cases) {
    media::StreamProfile p;
    p.resolution = c.resolution;
    EXPECT_EQ(media::fit_capture_size(p, c.w, c.h), (media::EncodeSize{c.ew, c.eh})) << c.resolution;
  }
}

struct CaptureFixture : ::testing::Test {
  FakeBackend* backend = nullptr;
  std::unique_ptr<FrameCapture> capture;
  media::StreamProfile profile;
  VideoTarget window_a = VideoTarget::of_window(0xa);
  VideoTarget window_b = VideoTarget::of_window(0xb);
  void SetUp() override {
    auto b = std::make_unique<FakeBackend>();
    backend = b.get();
    capture = std::make_unique<FrameCapture>(std::move(b));
  }
};

TEST_F(CaptureFixture, ThreeBlackFramesTakeTheFallbackAndItIsRemembered) {
  for (int i = 0; i < 3; ++i) backend->script->frames.push_back(solid(64, 64, 0, 0, 0));
  for (int i = 0; i < 3; ++i) {
    auto f = capture->capture(window_a, profile);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->pixels[0], 9) << "step " << i;  // served by the fallback
  }
  EXPECT_EQ(backend->script->redraws, 3);
  EXPECT_FALSE(capture->has_session());
  EXPECT_EQ(capture->failed_target(), window_a);
  EXPECT_EQ(backend->starts, 1);
  ASSERT_TRUE(capture->capture(window_a, profile));
  EXPECT_EQ(backend->starts, 1);  // remembered: no new start
  // A -> B -> A tries the session again for A.
  backend->script->frames.push_back(solid(64, 64, 1, 2, 3));
  ASSERT_TRUE(capture->capture(window_b, profile));
  EXPECT_EQ(backend->starts, 2);
  backend->script->frames.push_back(solid(64, 64, 1, 2, 3));
  auto back = capture->capture(window_a, profile);
  ASSERT_TRUE(back);
  EXPECT_EQ(backend->starts, 3);
  EXPECT_TRUE(capture->has_session());
  EXPECT_EQ(back->pixels[2], 3);
}

TEST_F(CaptureFixture, LateFirstFrameIsServedByTheFallbackAndRetried) {
  backend->script->frames.push_back(std::nullopt);
  auto f = capture->capture(window_a, profile);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->pixels[0], 9);
  EXPECT_FALSE(capture->has_session());
  EXPECT_FALSE(capture->failed_target());
  backend->script->frames.push_back(solid(64, 64, 4, 4, 4));
  auto g = capture->capture(window_a, profile);
  ASSERT_TRUE(g);
  EXPECT_EQ(backend->starts, 2);
  EXPECT_EQ(g->pixels[0], 4);
  EXPECT_NE(g->identity, f->identity);
}

TEST_F(CaptureFixture, IdentityStaysForStillContentAndMovesForANewEncodeSize) {
  backend->script->width = 1920;
  backend->script->height = 1080;
  backend->script->frames.push_back(solid(1920, 1080, 4, 4, 4));
  auto first = capture->capture(VideoTarget::screen(), profile);
  ASSERT_TRUE(first);
  const auto id = first->identity;
  EXPECT_EQ(first->encode_width, 1920u);
  auto still = capture->capture(VideoTarget::screen(), profile);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->identity, id);
  profile.resolution = 720;
  auto smaller = capture->capture(VideoTarget::screen(), profile);
  ASSERT_TRUE(smaller);
  EXPECT_NE(smaller->identity, id);
  EXPECT_EQ(smaller->encode_width, 1280u);
  EXPECT_EQ(smaller->encode_height, 720u);
  EXPECT_EQ(smaller->width, 1920u);
}

TEST_F(CaptureFixture, PopupsAreDrawnIntoWindowFrames) {
  backend->script->frames.push_back(solid(64, 64, 0, 0, 50));
  backend->popup_list = {{7, {10, 10, 20, 20}}};
  backend->popup_start_fails = {7};  // read with plain image reads
  backend->popup_picture = solid(10, 10, 0, 200, 0);
  auto f = capture->capture(window_a, profile);
  ASSERT_TRUE(f);
  auto px = [&](int x, int y) { return f->pixels[(std::size_t(y) * 64 + std::size_t(x)) * 4 + 1]; };
  EXPECT_EQ(px(10, 10), 200);
  EXPECT_EQ(px(19, 19), 200);
  EXPECT_EQ(px(20, 20), 0);
  const auto id = f->identity;
  // The pop-up closes: the window is unchanged but its frame is not.
  backend->popup_list.clear();
  auto g = capture->capture(window_a, profile);
  ASSERT_TRUE(g);
  EXPECT_NE(g->identity, id);
  EXPECT_EQ(g->pixels[(10 * 64 + 10) * 4 + 1], 0);
}

TEST_F(CaptureFixture, WrongSizedSessionPictureIsNotReused) {
  backend->script->frames.push_back(std::vector<std::uint8_t>(100, 7));  // short for 64x64
  auto f = capture->capture(window_a, profile);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->pixels[0], 9);  // the fallback, not the short picture
}

// Green channel of one pixel of a 64x64 frame.
int green(const CapturedFrame& f, int x, int y) { return f.pixels[(std::size_t(y) * 64 + std::size_t(x)) * 4 + 1]; }

TEST_F(CaptureFixture, EachPopupHasASessionOfItsOwn) {
  std::vector<std::string> logged;
  media::set_log_sink([&](media::LogLevel, std::string_view, std::string_view line) { logged.emplace_back(line); });
  backend->script->frames.push_back(solid(64, 64, 0, 0, 50));
  // Two pop-ups, the top one (listed first) overlapping the lower one.
  backend->popup_list = {{7, {10, 10, 20, 20}}, {8, {15, 15, 30, 30}}};
  auto top = backend->popup_scripts[7] = std::make_shared<FakeSession::Script>();
  auto low = backend->popup_scripts[8] = std::make_shared<FakeSession::Script>();
  top->width = top->height = 10;
  top->frames.push_back(solid(10, 10, 0, 200, 0));
  low->width = low->height = 15;
  low->frames.push_back(solid(15, 15, 0, 100, 0));
  auto f = capture->capture(window_a, profile);
  ASSERT_TRUE(f);
  EXPECT_EQ(backend->popup_starts, 2);
  EXPECT_EQ(capture->popup_sessions(), 2u);
  EXPECT_EQ(backend->popup_reads, 0);  // no plain reads while sessions work
  EXPECT_EQ(green(*f, 12, 12), 200);
  EXPECT_EQ(green(*f, 17, 17), 200);  // the top one is drawn last
  EXPECT_EQ(green(*f, 25, 25), 100);
  EXPECT_EQ(green(*f, 40, 40), 0);
  const auto id = f->identity;
  // Nothing new anywhere: the sessions' last pictures are drawn again, no new starts.
  auto g = capture->capture(window_a, profile);
  ASSERT_TRUE(g);
  EXPECT_EQ(backend->popup_starts, 2);
  EXPECT_EQ(g->identity, id);
  EXPECT_EQ(green(*g, 12, 12), 200);
  // The top pop-up closes: its session ends, the other stays.
  backend->popup_list = {{8, {15, 15, 30, 30}}};
  auto h = capture->capture(window_a, profile);
  ASSERT_TRUE(h);
  EXPECT_EQ(top->closed, 1);
  EXPECT_EQ(low->closed, 0);
  EXPECT_EQ(capture->popup_entries(), 1u);
  EXPECT_EQ(green(*h, 12, 12), 0);
  EXPECT_EQ(green(*h, 17, 17), 100);
  EXPECT_NE(h->identity, id);
  EXPECT_TRUE(std::none_of(logged.begin(), logged.end(),
                           [](const std::string& l) { return l.find("owned pop-up") != std::string::npos; }));
  media::set_log_sink({});
}

TEST_F(CaptureFixture, PopupWithoutAFrameYetIsLeftOutAndItsPlacementWins) {
  backend->script->frames.push_back(solid(64, 64, 0, 0, 50));
  backend->popup_list = {{7, {10, 10, 20, 20}}};
  auto s = backend->popup_scripts[7] = std::make_shared<FakeSession::Script>();
  s->width = s->height = 10;
  s->frames.push_back(std::nullopt);  // first read: no frame yet
  auto f = capture->capture(window_a, profile);
  ASSERT_TRUE(f);
  EXPECT_EQ(green(*f, 12, 12), 0);
  // A later frame has it; the session says where the pop-up really is (its frame).
  s->frames.push_back(solid(10, 10, 0, 200, 0));
  s->placement = Rect{30, 30, 40, 40};
  auto g = capture->capture(window_a, profile);
  ASSERT_TRUE(g);
  EXPECT_EQ(green(*g, 12, 12), 0);
  EXPECT_EQ(green(*g, 32, 32), 200);
  EXPECT_EQ(backend->popup_starts, 1);
}

TEST_F(CaptureFixture, PopupWhoseSessionCannotStartIsReadPlainlyAndWarnedOnce) {
  std::vector<std::string> logged;
  media::set_log_sink([&](media::LogLevel, std::string_view, std::string_view line) { logged.emplace_back(line); });
  auto warnings = [&] {
    return std::count_if(logged.begin(), logged.end(),
                         [](const std::string& l) { return l.find("owned pop-up 7") != std::string::npos; });
  };
  backend->script->frames.push_back(solid(64, 64, 0, 0, 50));
  backend->popup_list = {{7, {10, 10, 20, 20}}};
  backend->popup_start_fails = {7};
  backend->popup_picture = solid(10, 10, 0, 200, 0);
  for (int i = 0; i < 3; ++i) {
    auto f = capture->capture(window_a, profile);
    ASSERT_TRUE(f);
    EXPECT_EQ(green(*f, 12, 12), 200);
  }
  EXPECT_EQ(backend->popup_starts, 1);
  EXPECT_EQ(backend->popup_reads, 3);
  EXPECT_EQ(warnings(), 1);
  // Closed and opened again: the start is tried again.
  backend->popup_list.clear();
  ASSERT_TRUE(capture->capture(window_a, profile));
  backend->popup_list = {{7, {10, 10, 20, 20}}};
  ASSERT_TRUE(capture->capture(window_a, profile));
  EXPECT_EQ(backend->popup_starts, 2);
  EXPECT_EQ(warnings(), 2);
  media::set_log_sink({});
}

TEST_F(CaptureFixture, PopupSessionsCloseWithTheTargetAndOnTheFallbackPath) {
  backend->script->frames.push_back(solid(64, 64, 0, 0, 50));
  backend->popup_list = {{7, {10, 10, 20, 20}}};
  auto s = backend->popup_scripts[7] = std::make_shared<FakeSession::Script>();
  s->width = s->height = 10;
  s->frames.push_back(solid(10, 10, 0, 200, 0));
  ASSERT_TRUE(capture->capture(window_a, profile));
  EXPECT_EQ(capture->popup_sessions(), 1u);
  // Another target: every pop-up session of the old one ends.
  backend->script->frames.push_back(solid(64, 64, 0, 0, 50));
  ASSERT_TRUE(capture->capture(window_b, profile));
  EXPECT_EQ(s->closed, 1);
  // A frame from the fallback path (the session's read fails) holds no pop-up session.
  backend->script->frames.push_back(std::nullopt);
  auto f = capture->capture(window_b, profile);
  ASSERT_TRUE(f);
  EXPECT_EQ(capture->popup_entries(), 0u);
  // The lease ends: sessions close, pop-ups first.
  capture->close_sessions();
  EXPECT_FALSE(capture->has_session());
  EXPECT_EQ(capture->popup_entries(), 0u);
}

TEST_F(CaptureFixture, WindowsAreMadeReadyBeforeEveryCaptureUnlessKept) {
  auto kept = VideoTarget::of_window(0xc);
  kept.keep_window_state = true;
  for (int i = 0; i < 2; ++i) {
    backend->script->frames.push_back(solid(64, 64, 0, 0, 50));
    ASSERT_TRUE(capture->capture(window_a, profile));
  }
  ASSERT_TRUE(capture->capture(VideoTarget::screen(), profile));
  ASSERT_TRUE(capture->capture(kept, profile));
  EXPECT_EQ(backend->prepared, (std::vector<std::uint64_t>{0xa, 0xa}));
}

}  // namespace
}  // namespace capture_cases

// Without a sink of its own, the media side writes through the program's logger of
// its target (or of the nearest parent target), so that the program's filter applies.
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sstream>

namespace capture_cases {
namespace {

TEST(MediaLog, LinesGoToTheLoggerOfTheirTarget) {
  std::ostringstream out;
  auto logger = std::make_shared<spdlog::logger>("tandry_media", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  logger->set_pattern("%l %n: %v");
  logger->set_level(spdlog::level::info);
  spdlog::register_logger(logger);
  media::log_line(media::LogLevel::Info, "VP9 Screen-Content encoder active: 2x2 @ 30fps, 300 kbps");
  media::log_line(media::LogLevel::Warn, "Capture session unavailable", "tandry_media::capture");
  media::log_line(media::LogLevel::Debug, "Capture tick skipped: late");  // below the logger's level
  spdlog::drop("tandry_media");
  EXPECT_EQ(out.str(),
            "info tandry_media: VP9 Screen-Content encoder active: 2x2 @ 30fps, 300 kbps\n"
            "warning tandry_media: tandry_media::capture: Capture session unavailable\n");
}

}  // namespace
}  // namespace capture_cases
