#include "common/x11/clipboard.hpp"

#include <gtest/gtest.h>

#include "tests/support/eventually.hpp"
#include "tests/support/require.hpp"
#include "tests/support/xclip.hpp"

// Last: Xlib's macros (None, Bool, Status) break the headers above.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using common::x11::read_selection;
using common::x11::SelectionOwner;
namespace xclip = test_support::xclip;

#define REQUIRE_DISPLAY()                                                         \
  do {                                                                            \
    if (!std::getenv("DISPLAY")) ORVELLA_SKIP_UNLESS_REQUIRED("no X display");   \
  } while (0)

TEST(Clipboard, OwnerServesItsFormatsToXclip) {
  REQUIRE_DISPLAY();
  const std::string png("\x89PNG\r\n\x1a\n\0\x01\x02\xff", 12);
  const std::string bmp = "BM" + std::string(60, '\x07');
  auto owner = SelectionOwner::start("", "CLIPBOARD", {{"image/png", png}, {"image/bmp", bmp}});
  ASSERT_TRUE(owner.ok()) << owner.error().message();
  EXPECT_EQ(common::x11::selection_owner("", "CLIPBOARD").value_or(0), (*owner)->window());
  EXPECT_EQ(xclip::read("image/png"), png);
  EXPECT_EQ(xclip::read("image/bmp"), bmp);
  const auto targets = common::x11::selection_targets("", "CLIPBOARD");
  ASSERT_TRUE(targets.ok()) << targets.error().message();
  EXPECT_EQ(*targets, (std::vector<std::string>{"TARGETS", "TIMESTAMP", "image/png", "image/bmp"}));
  // Our own reader gets the same bytes.
  auto read = read_selection("", "CLIPBOARD", {"image/jpeg", "image/png"});
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->target, "image/png");
  EXPECT_EQ(read->bytes, png);
}

TEST(Clipboard, LargeDataGoesInIncrChunksBothWays) {
  REQUIRE_DISPLAY();
  std::string big(1'000'003, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 256);
  common::x11::SelectionOwnerOptions options;
  options.chunk_bytes = 64 * 1024;
  auto owner = SelectionOwner::start("", "CLIPBOARD", {{"image/png", big}}, options);
  ASSERT_TRUE(owner.ok()) << owner.error().message();
  EXPECT_EQ(xclip::read("image/png"), big);
  // The owner is a thread of this busy process: its next chunk may take longer than 2 s.
  common::x11::SelectionReadOptions patient;
  patient.chunk_deadline = std::chrono::duration_cast<std::chrono::milliseconds>(test_support::scaled(2s));
  auto read = read_selection("", "CLIPBOARD", {"image/png"}, patient);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->bytes.size(), big.size());
  EXPECT_TRUE(read->bytes == big);
  // A cap keeps the first bytes only.
  common::x11::SelectionReadOptions capped;
  capped.max_bytes = 100'000;
  capped.chunk_deadline = patient.chunk_deadline;
  auto cut = read_selection("", "CLIPBOARD", {"image/png"}, capped);
  ASSERT_TRUE(cut.ok()) << cut.error().message();
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->bytes, big.substr(0, 100'000));
}

TEST(Clipboard, ReadsTextThatXclipOwns) {
  REQUIRE_DISPLAY();
  const std::string text = "h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80\nline two";
  auto holder = xclip::own(text);
  auto read = read_selection("", "CLIPBOARD", {"UTF8_STRING", "TEXT", "STRING"});
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->target, "UTF8_STRING");
  EXPECT_EQ(read->bytes, text);
  // A large text comes through xclip's INCR.
  const std::string large(600'000, 'A');
  auto holder2 = xclip::own(large);
  auto read2 = read_selection("", "CLIPBOARD", {"UTF8_STRING"});
  ASSERT_TRUE(read2.ok()) << read2.error().message();
  EXPECT_EQ(read2->bytes.size(), large.size());
}

TEST(Clipboard, TakingTheSelectionEndsOurOwnership) {
  REQUIRE_DISPLAY();
  auto owner = SelectionOwner::start("", "CLIPBOARD", {{"image/png", "x"}});
  ASSERT_TRUE(owner.ok());
  EXPECT_TRUE((*owner)->owns());
  auto holder = xclip::own("taken");
  EXPECT_TRUE(test_support::eventually([&] { return !(*owner)->owns(); }));
}

TEST(Clipboard, NoOwnerAndSilentOwner) {
  REQUIRE_DISPLAY();
  ::Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  XSetSelectionOwner(d, clipboard, None, CurrentTime);
  XSync(d, False);
  auto none = read_selection("", "CLIPBOARD", {"UTF8_STRING"});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind(), common::ErrorKind::none);

  // An owner that never reads its events: every try runs out, and that is "busy".
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, clipboard, w, CurrentTime);
  XSync(d, False);
  common::x11::SelectionReadOptions quick;
  quick.tries = 3;
  quick.answer_deadline = 20ms;
  auto busy = read_selection("", "CLIPBOARD", {"UTF8_STRING"}, quick);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().kind(), common::ErrorKind::timed_out);
  EXPECT_EQ(common::x11::SelectionReadOptions{}.tries, 5);
  XCloseDisplay(d);
}

}  // namespace
