#include "common/x11/clipboard.hpp"

#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/core/fd.hpp"
#include "common/process/process.hpp"
#include "common/process/run.hpp"
#include "tests/support/require.hpp"

namespace {

using namespace std::chrono_literals;
using common::x11::read_selection;
using common::x11::SelectionOwner;

#define REQUIRE_DISPLAY()                                                         \
  do {                                                                            \
    if (!std::getenv("DISPLAY")) ORVELLA_SKIP_UNLESS_REQUIRED("no X display");   \
  } while (0)

std::string xclip_out(const std::string& target) {
  common::process::Command cmd{"xclip", {"-selection", "clipboard", "-t", target, "-o"}};
  common::process::RunOptions options;
  options.output_cap = 64 << 20;
  options.time_limit = 20s;
  auto out = common::process::run_blocking(cmd, options);
  EXPECT_TRUE(out.ok()) << out.error().message();
  if (!out.ok()) return {};
  EXPECT_TRUE(out->status.success()) << out->status.describe();
  return out->out;
}

// Waits (bounded) until `check` holds.
template <class F>
bool eventually(F check, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return check();
}

// xclip in the foreground owning the clipboard with `text`, until dropped.
common::process::Child xclip_in(const std::string& text, const std::string& target = "UTF8_STRING") {
  common::process::Command cmd{"xclip", {"-quiet", "-selection", "clipboard", "-t", target, "-i"}};
  cmd.stdin_mode = common::process::Stdio::pipe;
  auto child = common::process::spawn(cmd);
  EXPECT_TRUE(child.ok());
  auto in = child->take_stdin();
  EXPECT_TRUE(common::write_all(in.get(), text).ok());
  in.reset();
  // xclip takes the selection once its input has ended.
  EXPECT_TRUE(eventually([&] {
    auto owner = common::x11::selection_owner("", "CLIPBOARD");
    return owner.ok() && *owner != 0 && xclip_out("TARGETS").find(target) != std::string::npos;
  }));
  return std::move(*child);
}

TEST(Clipboard, OwnerServesItsFormatsToXclip) {
  REQUIRE_DISPLAY();
  const std::string png("\x89PNG\r\n\x1a\n\0\x01\x02\xff", 12);
  const std::string bmp = "BM" + std::string(60, '\x07');
  auto owner = SelectionOwner::start("", "CLIPBOARD", {{"image/png", png}, {"image/bmp", bmp}});
  ASSERT_TRUE(owner.ok()) << owner.error().message();
  EXPECT_EQ(common::x11::selection_owner("", "CLIPBOARD").value_or(0), (*owner)->window());
  EXPECT_EQ(xclip_out("image/png"), png);
  EXPECT_EQ(xclip_out("image/bmp"), bmp);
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
  EXPECT_EQ(xclip_out("image/png"), big);
  auto read = read_selection("", "CLIPBOARD", {"image/png"});
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->bytes.size(), big.size());
  EXPECT_TRUE(read->bytes == big);
  // A cap keeps the first bytes only.
  common::x11::SelectionReadOptions capped;
  capped.max_bytes = 100'000;
  auto cut = read_selection("", "CLIPBOARD", {"image/png"}, capped);
  ASSERT_TRUE(cut.ok());
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->bytes, big.substr(0, 100'000));
}

TEST(Clipboard, ReadsTextThatXclipOwns) {
  REQUIRE_DISPLAY();
  const std::string text = "h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80\nline two";
  auto xclip = xclip_in(text);
  auto read = read_selection("", "CLIPBOARD", {"UTF8_STRING", "TEXT", "STRING"});
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->target, "UTF8_STRING");
  EXPECT_EQ(read->bytes, text);
  // A large text comes through xclip's INCR.
  const std::string large(600'000, 'A');
  auto xclip2 = xclip_in(large);
  auto read2 = read_selection("", "CLIPBOARD", {"UTF8_STRING"});
  ASSERT_TRUE(read2.ok()) << read2.error().message();
  EXPECT_EQ(read2->bytes.size(), large.size());
}

TEST(Clipboard, TakingTheSelectionEndsOurOwnership) {
  REQUIRE_DISPLAY();
  auto owner = SelectionOwner::start("", "CLIPBOARD", {{"image/png", "x"}});
  ASSERT_TRUE(owner.ok());
  EXPECT_TRUE((*owner)->owns());
  auto xclip = xclip_in("taken");
  EXPECT_TRUE(eventually([&] { return !(*owner)->owns(); }));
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
