#include "common/x11/x11.hpp"

#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool, Status) would clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/x11/properties.hpp"
#include "common/x11/tests/test_windows_client.hpp"
#include "tests/support/eventually.hpp"

namespace {

using common::x11::Display;
using common::x11::TopLevelWindow;
using common::x11::WindowType;
using common::x11::WmState;

const TopLevelWindow* find(const std::vector<TopLevelWindow>& all, std::uint64_t id) {
  auto it = std::find_if(all.begin(), all.end(), [&](const auto& w) { return w.id == id; });
  return it == all.end() ? nullptr : &*it;
}

std::ptrdiff_t position(const std::vector<TopLevelWindow>& all, std::uint64_t id) {
  return std::find_if(all.begin(), all.end(), [&](const auto& w) { return w.id == id; }) - all.begin();
}

TEST(X11, TopLevelWindowsCarryTheirPropertiesInStackingOrder) {
  x11_test::TestWindows fixture(ORVELLA_TEST_WINDOWS,
                                {"title=Zoë 编辑;class=editor.Editor;geometry=500x400+30+40",
                                 "title=Second;class=second.Second;geometry=300x200+600+100;type=utility;owner=0",
                                 "title=Hidden one;class=hid.Hid;show=hidden;geometry=640x480+0+0;pid=none",
                                 "title=Minimised;class=mini.Mini;show=iconic;skip_taskbar=1"});
  auto display = Display::open();
  ASSERT_TRUE(display.ok()) << display.error().message();
  const auto all = display->top_level_windows();
  const auto& ids = fixture.ids();

  const auto* editor = find(all, ids[0]);
  ASSERT_NE(editor, nullptr);
  EXPECT_TRUE(editor->viewable);
  EXPECT_EQ(editor->wm_state, WmState::Normal);
  EXPECT_EQ(editor->title, "Zoë 编辑");
  EXPECT_EQ(editor->instance_name, "editor");
  EXPECT_EQ(editor->class_name, "Editor");
  EXPECT_EQ(editor->pid, static_cast<std::uint32_t>(fixture.pid()));
  EXPECT_EQ(editor->geometry.right - editor->geometry.left, 500);
  EXPECT_EQ(editor->geometry.bottom - editor->geometry.top, 400);
  ASSERT_TRUE(editor->frame.has_value());  // openbox decorates it
  EXPECT_LE(editor->frame->left, editor->geometry.left);
  EXPECT_LT(editor->frame->top, editor->geometry.top);  // the title bar
  EXPECT_GE(editor->frame->right, editor->geometry.right);
  EXPECT_FALSE(editor->transient_for.has_value());

  // Mapped later, so higher in the stack: listed before the first window.
  const auto* second = find(all, ids[1]);
  ASSERT_NE(second, nullptr);
  EXPECT_LT(position(all, ids[1]), position(all, ids[0]));
  EXPECT_EQ(second->types, std::vector<WindowType>{WindowType::Utility});
  EXPECT_EQ(second->transient_for, ids[0]);

  // Never mapped: still a top-level window, not viewable, not managed. Its
  // process comes from the X server when the window does not name it.
  const auto* hidden = find(all, ids[2]);
  ASSERT_NE(hidden, nullptr);
  EXPECT_FALSE(hidden->viewable);
  EXPECT_EQ(hidden->wm_state, WmState::Absent);
  EXPECT_EQ(hidden->title, "Hidden one");
  EXPECT_EQ(hidden->geometry, (common::x11::Rect{0, 0, 640, 480}));
  EXPECT_EQ(hidden->pid, static_cast<std::uint32_t>(fixture.pid()));

  const auto* mini = find(all, ids[3]);
  ASSERT_NE(mini, nullptr);
  EXPECT_FALSE(mini->viewable);
  EXPECT_EQ(mini->wm_state, WmState::Iconic);
  EXPECT_TRUE(mini->state_hidden);
  EXPECT_TRUE(mini->state_skip_taskbar);

  // Frames of the window manager never appear as windows of their own.
  for (const auto& w : all) EXPECT_FALSE(w.class_name == "Openbox" && w.viewable && w.title.empty() && w.frame);
  EXPECT_EQ(display->screen_size(), (std::pair<std::uint32_t, std::uint32_t>{1280, 1024}));
}

TEST(X11, DescribeOfAVanishedWindowGivesNothing) {
  auto display = Display::open();
  ASSERT_TRUE(display.ok());
  std::uint64_t gone = 0;
  {
    x11_test::TestWindows fixture(ORVELLA_TEST_WINDOWS, {"title=Brief"});
    gone = fixture.ids()[0];
    EXPECT_TRUE(display->describe(gone).has_value());
  }
  // The server destroys the windows once it has seen the program's connection
  // close, which can come a moment after the program has ended.
  EXPECT_TRUE(test_support::eventually([&] { return !display->describe(gone).has_value(); }));
  EXPECT_EQ(find(display->top_level_windows(), gone), nullptr);
}

// Every property read takes a limit in bytes, rounded up to whole 32-bit units.
TEST(X11, PropertyReadsFollowOneLimitRule) {
  auto display = Display::open();
  ASSERT_TRUE(display.ok());
  auto* dpy = static_cast<::Display*>(display->native());
  const ::Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, 0, 0);
  const auto text = common::x11::atom(*display, "ORVELLA_TEST_TEXT");
  const auto shorts = common::x11::atom(*display, "ORVELLA_TEST_SHORTS");
  const auto longs = common::x11::atom(*display, "ORVELLA_TEST_LONGS");
  const auto missing = common::x11::atom(*display, "ORVELLA_TEST_MISSING");
  const std::string ten = "abcdefghij";
  XChangeProperty(dpy, w, text, XA_STRING, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(ten.data()),
                  static_cast<int>(ten.size()));
  const unsigned short sixteen[] = {1, 0xfffe, 3};
  XChangeProperty(dpy, w, shorts, XA_INTEGER, 16, PropModeReplace, reinterpret_cast<const unsigned char*>(sixteen), 3);
  const unsigned long thirty_two[] = {1, 2, 3, 0xffffffffUL};  // format 32 travels as long
  XChangeProperty(dpy, w, longs, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(thirty_two),
                  4);
  XSync(dpy, False);

  struct Case {
    const char* what;
    common::x11::AtomId property;
    common::x11::PropertyRead how;
    common::x11::AtomId type;
    int format;
    std::string bytes;
    std::vector<std::uint64_t> items;
    bool complete;
  };
  const Case cases[] = {
      {"whole by default", text, {}, XA_STRING, 8, ten, {}, true},
      {"4 bytes", text, {.max_bytes = 4}, XA_STRING, 8, "abcd", {}, false},
      {"5 bytes round up to 8", text, {.max_bytes = 5}, XA_STRING, 8, "abcdefgh", {}, false},
      {"the exact size", text, {.max_bytes = 12}, XA_STRING, 8, ten, {}, true},
      {"16-bit items", shorts, {.type = XA_INTEGER}, XA_INTEGER, 16, "", {1, 0xfffe, 3}, true},
      {"32-bit items", longs, {.type = XA_CARDINAL}, XA_CARDINAL, 32, "", {1, 2, 3, 0xffffffff}, true},
      {"32-bit items, 8 bytes", longs, {.max_bytes = 8}, XA_CARDINAL, 32, "", {1, 2}, false},
      {"no limit", longs, {.max_bytes = common::x11::kWholeProperty}, XA_CARDINAL, 32, "", {1, 2, 3, 0xffffffff}, true},
      {"another type", text, {.type = XA_CARDINAL}, XA_STRING, 8, "", {}, false},
      {"missing", missing, {}, 0, 0, "", {}, true},
  };
  for (const auto& c : cases) {
    const auto p = common::x11::read_property(*display, w, c.property, c.how);
    ASSERT_TRUE(p.has_value()) << c.what;
    EXPECT_EQ(p->type, c.type) << c.what;
    EXPECT_EQ(p->format, c.format) << c.what;
    EXPECT_EQ(std::string(p->bytes.begin(), p->bytes.end()), c.bytes) << c.what;
    EXPECT_EQ(p->items, c.items) << c.what;
    EXPECT_EQ(p->complete, c.complete) << c.what;
  }
  EXPECT_EQ(common::x11::kPropertyLimit, std::size_t{4} << 20);

  // Removal happens only when the read took the whole property.
  (void)common::x11::read_property(*display, w, text, {.max_bytes = 4, .remove = true});
  EXPECT_EQ(common::x11::read_property(*display, w, text)->type, XA_STRING);
  (void)common::x11::read_property(*display, w, text, {.remove = true});
  EXPECT_EQ(common::x11::read_property(*display, w, text)->type, 0u);

  // The children of a window, bottom first; a window that is gone reads as nothing.
  const ::Window lower = XCreateSimpleWindow(dpy, w, 0, 0, 1, 1, 0, 0, 0);
  const ::Window upper = XCreateSimpleWindow(dpy, w, 0, 0, 1, 1, 0, 0, 0);
  EXPECT_EQ(display->children(w), (std::vector<common::x11::WindowId>{lower, upper}));
  XDestroyWindow(dpy, w);
  XSync(dpy, False);
  EXPECT_FALSE(common::x11::read_property(*display, w, longs).has_value());
  EXPECT_TRUE(display->children(w).empty());
}

TEST(X11, OpeningAMissingDisplayFails) {
  auto display = Display::open(":4095");
  ASSERT_FALSE(display.ok());
  EXPECT_EQ(display.error().message(), "cannot open X display \":4095\"");
}

}  // namespace
