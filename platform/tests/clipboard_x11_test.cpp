// The clipboard text and the image paste on a real X display, against xclip
// and a window that pastes.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "platform/clipboard_text.hpp"
#include "platform/host_platform.hpp"
#include "platform/session_services.hpp"
#include "platform/tests/image_fixtures.hpp"
#include "tests/support/child_service.hpp"
#include "tests/support/read_line.hpp"
#include "tests/support/require.hpp"
#include "tests/support/xclip.hpp"

namespace tandry_platform {
namespace {

using namespace std::chrono_literals;
namespace fx = image_fixtures;
namespace xclip = test_support::xclip;

#define REQUIRE_DISPLAY()                                                       \
  do {                                                                          \
    if (!std::getenv("DISPLAY")) ORVELLA_SKIP_UNLESS_REQUIRED("no X display"); \
  } while (0)

using test_support::read_line;

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

std::uint32_t u32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

class ClipboardX11 : public ::testing::Test {
protected:
  void TearDown() override { release_clipboard_owner(); }
};

TEST_F(ClipboardX11, TextSetByXclipIsReadBackExactly) {
  REQUIRE_DISPLAY();
  const std::string text = "caf\xC3\xA9 \xE4\xB8\x96\xE7\x95\x8C\r\nsecond line \xF0\x9F\x98\x80";
  auto owner = xclip::own(text);
  EXPECT_EQ(read_clipboard_text(), text);
}

TEST_F(ClipboardX11, LongTextIsCutTo128KiB) {
  REQUIRE_DISPLAY();
  auto owner = xclip::own(std::string(600'000, 'A'));
  EXPECT_EQ(read_clipboard_text(), std::string(kClipboardTextBytes, 'A'));
}

TEST_F(ClipboardX11, EmptyTextIsNotNone) {
  REQUIRE_DISPLAY();
  auto owner = xclip::own("");
  EXPECT_EQ(read_clipboard_text(), std::string());
  // An owner offering no text target gives none.
  PasteInput quiet;
  ASSERT_TRUE(paste_image(quiet, "image/png", fx::png(fx::pattern_3x2()), CaptureTarget{}).ok());
  EXPECT_EQ(read_clipboard_text(), std::nullopt);
}

TEST_F(ClipboardX11, PastedPngReachesTheClipboardAndTheWindow) {
  REQUIRE_DISPLAY();
  auto probe = test_support::start_service({{ORVELLA_PASTE_PROBE}});
  ASSERT_EQ(probe.first_line().rfind("ready ", 0), 0u) << probe.first_line();
  auto probe_out = probe.take_stdout();
  CaptureTarget target;
  target.name = "paste probe";
  target.hwnd = std::stoull(probe.first_line().substr(6));

  const auto png = fx::png(fx::pattern_3x2());
  // Ctrl+V comes from the host platform's input thread, as in a session.
  boost::asio::thread_pool workers(1);
  HostPlatform platform(std::make_shared<InputState>(), system_backends({}), workers.get_executor());
  auto input = platform.paste_input();
  auto pasted = paste_image(input, "image/png", png, target);
  ASSERT_TRUE(pasted.ok()) << pasted.error().message();

  // The window got Ctrl+V and read the upload byte for byte.
  EXPECT_EQ(read_line(probe_out.get(), 10s), "pasted " + hex(png));
  EXPECT_EQ(xclip::read("image/png"), png);
  const auto bmp = xclip::read("image/bmp");
  ASSERT_EQ(bmp.size(), 14u + 40u + 24u);
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  EXPECT_EQ(u32(bmp, 14), 40u);
  EXPECT_EQ(u32(bmp, 18), 3u);
  EXPECT_EQ(u32(bmp, 22), 2u);
  EXPECT_EQ(static_cast<unsigned char>(bmp[28]), 32u);
  EXPECT_EQ(u32(bmp, 34), 24u);
  EXPECT_EQ(bmp.substr(14), build_dib(fx::pattern_3x2()));
}

TEST_F(ClipboardX11, JpegIsOfferedAsANewPng) {
  REQUIRE_DISPLAY();
  PasteInput quiet;
  ASSERT_TRUE(paste_image(quiet, "image/jpeg", fx::jpeg(fx::opaque(9, 4)), CaptureTarget{}).ok());
  auto decoded = decode_image(xclip::read("image/png"));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->width, 9u);
  EXPECT_EQ(decoded->height, 4u);
}

TEST_F(ClipboardX11, LargeImageGoesThroughIncr) {
  REQUIRE_DISPLAY();
  PasteInput quiet;
  const auto image = fx::opaque(400, 300);  // a 480,054-byte bitmap
  PasteSettings settings;
  settings.owner.chunk_bytes = 64 * 1024;
  ASSERT_TRUE(paste_image(quiet, "image/png", fx::png(image), CaptureTarget{}, settings).ok());
  EXPECT_TRUE(xclip::read("image/bmp") == build_bmp_file(image));
}

TEST_F(ClipboardX11, RefusedUploadLeavesTheClipboardAlone) {
  REQUIRE_DISPLAY();
  auto owner = xclip::own("keep me");
  bool pressed = false;
  PasteInput input;
  input.ctrl_v = [&] { pressed = true; };
  auto r = paste_image(input, "image/png", "\x89PNG\r\n\x1a\nbroken", CaptureTarget{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "无法解码图片数据");
  EXPECT_FALSE(pressed);
  EXPECT_EQ(read_clipboard_text(), "keep me");
}

TEST_F(ClipboardX11, ActivatesOnlyATargetThatIsNotInFront) {
  REQUIRE_DISPLAY();
  const auto png = fx::png(fx::opaque(2, 2));
  const struct {
    std::uint64_t hwnd, front, root;
    bool is_screen, activated;
  } cases[] = {
      {0x100, 0x200, 0x200, false, true},   // another window in front
      {0x100, 0x100, 0x100, false, false},  // the target itself
      {0x100, 0x300, 0x100, false, false},  // a child of the target
      {0x100, 0x200, 0x200, true, false},   // a screen target
      {0, 0x200, 0x200, false, false},      // no window
  };
  for (const auto& c : cases) {
    bool activated = false, pinned_seen = false;
    PasteInput input;
    input.foreground_window = [&] { return c.front; };
    input.root_of = [&](std::uint64_t) { return c.root; };
    input.activate_window = [&](std::uint64_t w, bool pinned) {
      activated = w == c.hwnd;
      pinned_seen = pinned;
    };
    CaptureTarget target;
    target.hwnd = c.hwnd;
    target.is_screen = c.is_screen;
    target.pinned = true;
    ASSERT_TRUE(paste_image(input, "image/png", png, target).ok());
    EXPECT_EQ(activated, c.activated) << c.hwnd << " " << c.front;
    if (c.activated) {
      EXPECT_TRUE(pinned_seen);
    }
  }
}

}  // namespace
}  // namespace tandry_platform
