// Capture against a real X server (run under with-xvfb): windows drawn by the
// painter program, captured through Composite and shared memory.
#include <gtest/gtest.h>

#include <X11/Xlib.h>


#include "common/x11/capture.hpp"
#include "common/x11/window_control.hpp"
#include "common/x11/tests/test_windows_client.hpp"
#include "media/encoder_pipeline.hpp"
#include "media/frame_capture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/require.hpp"

namespace {

using namespace std::chrono_literals;
using media::VideoTarget;
using test_support::eventually;

struct Rgb {
  int r, g, b;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};
std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "rgb(" << c.r << "," << c.g << "," << c.b << ")";
}

// A window target left as it is (not maximised), so the test's layout stays.
VideoTarget kept(std::uint64_t window) {
  auto t = VideoTarget::of_window(window);
  t.keep_window_state = true;
  return t;
}

Rgb pixel(std::span<const std::uint8_t> px, std::uint32_t width, int x, int y) {
  const auto* p = px.data() + (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 4;
  return {p[2], p[1], p[0]};
}

struct X11Capture : ::testing::Test {
  std::optional<common::x11::Display> display;
  void SetUp() override {
    auto d = common::x11::Display::open();
    if (!d) ORVELLA_SKIP_UNLESS_REQUIRED("no X display");
    display.emplace(std::move(*d));
    if (!common::x11::capture_support(*display).window_capture() || !common::x11::capture_support(*display).shm)
      ORVELLA_SKIP_UNLESS_REQUIRED("the X server lacks Composite, Damage or MIT-SHM");
  }
  // The client's top-left corner inside the captured frame window.
  std::pair<int, int> client_offset(std::uint64_t client) {
    const auto frame = common::x11::root_child_of(*display, client);
    const auto outer = common::x11::window_rect(*display, *frame);
    const auto inner = common::x11::window_rect(*display, client);
    return {inner->left - outer->left, inner->top - outer->top};
  }
};

TEST_F(X11Capture, CoveredWindowGivesItsOwnPixels) {
  x11_test::TestWindows red(ORVELLA_PAINTER, {"kind=window;geometry=300x200+100+100;color=ff0000"});
  x11_test::TestWindows blue(ORVELLA_PAINTER, {"kind=window;geometry=200x150+150+150;color=0000ff"});
  const auto client = red.ids()[0];
  const auto inner = common::x11::window_rect(*display, client);
  ASSERT_TRUE(inner);
  // On screen the middle of the red window is covered by the blue one...
  std::vector<std::uint8_t> screen;
  ASSERT_TRUE(common::x11::get_image(*display, display->root(), inner->left + 150, inner->top + 100, 1, 1, screen));
  EXPECT_EQ(pixel(screen, 1, 0, 0), (Rgb{0, 0, 255}));
  // ...while the captured window shows its own red there.
  media::FrameCapture capture(media::make_x11_backend());
  auto frame = capture.capture(kept(client), {});
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_TRUE(capture.has_session());
  const auto [ox, oy] = client_offset(client);
  EXPECT_EQ(pixel(frame->pixels, frame->width, ox + 150, oy + 100), (Rgb{255, 0, 0}));
  EXPECT_EQ(pixel(frame->pixels, frame->width, ox + 5, oy + 5), (Rgb{255, 0, 0}));
  EXPECT_GE(frame->width, 300u);
  // Nothing drew since: the identity stays.
  auto again = capture.capture(kept(client), {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->identity, frame->identity);
}

TEST_F(X11Capture, OverrideRedirectMenuLandsAtItsPlace) {
  x11_test::TestWindows windows(ORVELLA_PAINTER, {"kind=window;geometry=300x200+100+100;color=ff0000",
                                                  "kind=menu;geometry=80x60+0+0;color=00ff00;owner=0;offset=50,40"});
  const auto client = windows.ids()[0];
  const auto inner = common::x11::window_rect(*display, client);
  ASSERT_TRUE(inner);
  // The menu sits at client (50, 40).
  media::FrameCapture capture(media::make_x11_backend());
  auto frame = capture.capture(kept(client), {});
  ASSERT_TRUE(frame) << frame.error().message();
  const auto [ox, oy] = client_offset(client);
  EXPECT_EQ(pixel(frame->pixels, frame->width, ox + 50, oy + 40), (Rgb{0, 255, 0}));
  EXPECT_EQ(pixel(frame->pixels, frame->width, ox + 129, oy + 99), (Rgb{0, 255, 0}));
  EXPECT_EQ(pixel(frame->pixels, frame->width, ox + 130, oy + 100), (Rgb{255, 0, 0}));
  EXPECT_EQ(pixel(frame->pixels, frame->width, ox + 49, oy + 39), (Rgb{255, 0, 0}));
  // The menu is read through a capture session of its own.
  EXPECT_EQ(capture.popup_sessions(), 1u);
}

TEST_F(X11Capture, WindowDamageIsSeenWhileAPopupSessionSharesTheConnection) {
  x11_test::TestWindows windows(ORVELLA_PAINTER, {"kind=window;geometry=300x200+100+100;color=ff0000;motion=1",
                                                  "kind=menu;geometry=80x60+0+0;color=00ff00;owner=0;offset=200,120"});
  const auto target = kept(windows.ids()[0]);
  media::FrameCapture capture(media::make_x11_backend());
  auto first = capture.capture(target, {});
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(capture.popup_sessions(), 1u);
  const auto id = first->identity;
  const auto [ox, oy] = client_offset(windows.ids()[0]);
  // The bar moves in the window (the pop-up stays still): each read takes the
  // window's damage even though the pop-up's watch reads the same queue.
  int moved = 0;
  auto last = id;
  EXPECT_TRUE(eventually([&] {
    auto later = capture.capture(target, {});
    if (!later) {
      ADD_FAILURE() << later.error().message();
      return true;
    }
    moved += later->identity != last;
    last = later->identity;
    EXPECT_EQ(pixel(later->pixels, later->width, ox + 240, oy + 150), (Rgb{0, 255, 0}));
    return moved >= 3;
  })) << moved << " moves seen";
}

TEST_F(X11Capture, ScreenThroughSharedMemoryAndWindowDamage) {
  x11_test::TestWindows moving(ORVELLA_PAINTER, {"kind=window;geometry=200x100+400+300;color=00ff00;motion=1"});
  media::FrameCapture screen(media::make_x11_backend());
  auto whole = screen.capture(VideoTarget::screen(), {});
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_TRUE(screen.has_session());
  const auto [sw, sh] = display->screen_size();
  EXPECT_EQ(whole->width, sw);
  EXPECT_EQ(whole->height, sh);
  const auto inner = common::x11::window_rect(*display, moving.ids()[0]);
  EXPECT_EQ(pixel(whole->pixels, whole->width, inner->left + 199, inner->top + 50).g, 255);
  // The moving bar damages the window: identities move.
  media::FrameCapture window(media::make_x11_backend());
  const auto target = kept(moving.ids()[0]);
  auto first = window.capture(target, {});
  ASSERT_TRUE(first);
  const auto id = first->identity;
  EXPECT_TRUE(eventually([&] {
    auto later = window.capture(target, {});
    EXPECT_TRUE(later);
    return !later || later->identity != id;
  }));
}

TEST_F(X11Capture, LoopEncodesAMovingWindowWithVp9) {
  x11_test::TestWindows moving(ORVELLA_PAINTER, {"kind=window;geometry=320x240+50+50;color=2040a0;motion=1"});
  media::MediaController controller{media::StreamProfile{}, std::make_shared<media::ActivityLease>(false, 1000)};
  controller.set_codec(1);
  controller.set_capture_target(kept(moving.ids()[0]));
  media::EncoderPipeline pipeline(media::make_x11_backend());
  int frames = 0;
  for (int i = 0; i < 5; ++i) {
    // A frame once the bar has moved (no damage, no frame).
    media::StepOutcome out;
    ASSERT_TRUE(eventually([&] {
      out = pipeline.capture_next(controller);
      return out.frame || out.error;
    }));
    ASSERT_TRUE(out.frame) << *out.error;
    EXPECT_EQ(out.frame->codec, media::VideoCodec::Vp9);
    EXPECT_GT(out.frame->data->size(), 1u);
    ++frames;
  }
  EXPECT_EQ(frames, 5);
}

TEST_F(X11Capture, FallbackReadsAClosedWindowAsAnError) {
  std::uint64_t gone = 0;
  {
    x11_test::TestWindows brief(ORVELLA_PAINTER, {"kind=window"});
    gone = brief.ids()[0];
  }
  // The server destroys the window once its client has gone.
  ASSERT_TRUE(eventually([&] { return !common::x11::exists(*display, gone); }));
  media::FrameCapture capture(media::make_x11_backend());
  auto frame = capture.capture(VideoTarget::of_window(gone), {});
  EXPECT_FALSE(frame);
  EXPECT_EQ(capture.failed_target(), VideoTarget::of_window(gone));
}

TEST_F(X11Capture, MinimisedWindowIsRestoredAndMaximisedUnlessKeptAsItIs) {
  x11_test::TestWindows windows(ORVELLA_PAINTER, {"kind=window;geometry=300x200+100+100;color=ff0000",
                                                  "kind=window;geometry=300x200+500+100;color=0000ff"});
  auto* dpy = static_cast<::Display*>(display->native());
  for (const auto id : windows.ids()) XIconifyWindow(dpy, static_cast<Window>(id), DefaultScreen(dpy));
  XSync(dpy, False);
  for (const auto id : windows.ids())
    ASSERT_TRUE(eventually([&] { return common::x11::client_state(*display, id).iconic; }));
  // Kept as it is: still minimised, nothing maximised.
  media::FrameCapture kept_capture(media::make_x11_backend());
  (void)kept_capture.capture(kept(windows.ids()[1]), {});
  // Otherwise the capture restores it (and its own session starts at once),
  // then asks for it maximised.
  const auto target = VideoTarget::of_window(windows.ids()[0]);
  media::FrameCapture capture(media::make_x11_backend());
  auto frame = capture.capture(target, {});
  ASSERT_TRUE(frame) << frame.error().message();
  // The session started in this very capture: on a window still unmapped it could not
  // have, and the target would be marked failed. Its first frame can take longer than
  // the capture waits on a busy machine, which ends the session until the next capture.
  EXPECT_FALSE(capture.failed_target().has_value());
  EXPECT_TRUE(eventually([&] { return capture.capture(target, {}) && capture.has_session(); }));
  EXPECT_FALSE(common::x11::client_state(*display, windows.ids()[0]).iconic);
  EXPECT_TRUE(eventually([&] { return common::x11::is_maximised(*display, windows.ids()[0]); }));
  // The window manager has acted on the later capture's requests, so on any the
  // first one sent before: the window kept as it is is still minimised, not maximised.
  EXPECT_TRUE(common::x11::client_state(*display, windows.ids()[1]).iconic);
  EXPECT_FALSE(common::x11::is_maximised(*display, windows.ids()[1]));
  const auto [sw, sh] = display->screen_size();
  EXPECT_TRUE(eventually([&] {
    auto f = capture.capture(target, {});
    return f && f->width >= sw * 9 / 10 && f->height >= sh / 2;
  }));
}

}  // namespace
