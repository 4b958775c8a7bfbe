// Text sync against the GTK test application on the accessibility bus.
#include <atspi/atspi.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "common/process/run.hpp"
#include "platform/session_services.hpp"
#include "platform/text_sync.hpp"
#include "tests/support/child_service.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/read_line.hpp"
#include "tests/support/require.hpp"

namespace tandry_platform {
namespace {

using namespace std::chrono_literals;

#define REQUIRE_ATSPI()                                                                          \
  do {                                                                                           \
    if (!std::getenv("DISPLAY") || !std::getenv("ORVELLA_ATSPI"))                                \
      ORVELLA_SKIP_UNLESS_REQUIRED("no X display with the accessibility bus");                   \
  } while (0)

using test_support::read_line;

struct Point {
  std::int32_t x = 0, y = 0;
};

// One running test application.
class App {
public:
  explicit App(const std::string& title)
      : service_(test_support::start_service({{ORVELLA_TEST_APP, "--title", title}})) {
    out_ = service_.take_stdout();
    std::sscanf(service_.first_line().c_str(), "ready %lu %u", &xid_, &pid_);
  }
  std::uint64_t xid() const { return xid_; }

  std::string command(const std::string& line) {
    EXPECT_TRUE(service_.write_line(line).ok());
    for (;;) {
      auto reply = read_line(out_.get(), 10s);
      if (reply.empty() || (reply != "shown" && reply != "hidden")) return reply;
    }
  }
  void set(const std::string& widget, const std::string& text) {
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(text.data()), text.size());
    EXPECT_EQ(command("set " + widget + " " + encoded), "ok");
    g_free(encoded);
  }

  // The centre of the widget's accessible, once the application is on the bus.
  std::optional<Point> centre_of(const std::string& name) {
    std::optional<Point> found;
    test_support::eventually(
        [&] {
          on_accessibility_thread([&] { found = find(name); }, 5s);
          return found.has_value();
        },
        10s);
    return found;
  }

  void move_to(int x, int y) {
    common::process::Command cmd{"xdotool", {"windowmove", "--sync", std::to_string(xid_), std::to_string(x),
                                             std::to_string(y), "windowraise", std::to_string(xid_)}};
    common::process::RunOptions options;
    options.time_limit = 10s;
    auto r = common::process::run_blocking(cmd, options);
    EXPECT_TRUE(r.ok() && r->status.success());
  }

private:
  std::optional<Point> find(const std::string& name) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    std::optional<Point> out;
    const gint apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (gint i = 0; i < apps && !out; ++i) {
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
      if (!app) continue;
      if (atspi_accessible_get_process_id(app, nullptr) == pid_) out = search(app, name, 0);
      g_object_unref(app);
    }
    g_object_unref(desktop);
    return out;
  }
  std::optional<Point> search(AtspiAccessible* a, const std::string& name, int depth) {
    gchar* n = atspi_accessible_get_name(a, nullptr);
    const bool match = n && name == n;
    g_free(n);
    if (match) {
      AtspiComponent* c = atspi_accessible_get_component_iface(a);
      AtspiRect* r = c ? atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, nullptr) : nullptr;
      std::optional<Point> p;
      if (r && r->width > 0) p = Point{r->x + r->width / 2, r->y + r->height / 2};
      g_free(r);
      if (c) g_object_unref(c);
      return p;
    }
    if (depth > 20) return std::nullopt;
    const gint count = atspi_accessible_get_child_count(a, nullptr);
    for (gint i = 0; i < count; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, nullptr);
      if (!child) continue;
      auto p = search(child, name, depth + 1);
      g_object_unref(child);
      if (p) return p;
    }
    return std::nullopt;
  }

  test_support::ChildService service_;
  common::UniqueFd out_;
  unsigned long xid_ = 0;
  unsigned pid_ = 0;
};

// Without its accessibility bus a probe finds nothing and the process goes on (libatspi ends a
// process that calls into it without its bus). Run in a process of its own.
TEST(TextSyncWithoutBus, FindsNothingAndTheProcessGoesOn) {
  REQUIRE_ATSPI();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("AT_SPI_BUS_ADDRESS", "unix:path=/nonexistent/orvella-no-bus", 1);
        App app("Orvella No Bus");
        const bool nothing = !discover_text_sync(0, 0, true, app.xid()).has_value();
        std::_Exit(nothing ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TextSync, EntryPasswordAndTextView) {
  REQUIRE_ATSPI();
  App app("Text sync");
  app.set("entry", "abc");
  app.set("password", "secret");
  const auto entry = app.centre_of("entry");
  ASSERT_TRUE(entry);
  auto got = discover_text_sync(entry->x, entry->y, true, app.xid());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, text_sync_info("abc"));
  // A screen target reads whatever lies under the point.
  EXPECT_EQ(discover_text_sync(entry->x, entry->y, false, 0), text_sync_info("abc"));

  const auto password = app.centre_of("password");
  ASSERT_TRUE(password);
  got = discover_text_sync(password->x, password->y, true, app.xid());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->is_password);
  EXPECT_EQ(got->text, "");

  const auto view = app.centre_of("textview");
  ASSERT_TRUE(view);
  std::string long_text;
  while (long_text.size() < 2000) long_text += "line of the text view\n";
  app.set("textview", long_text);
  got = discover_text_sync(view->x, view->y, true, app.xid());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, long_text);
  EXPECT_TRUE(got->is_multi_line);
  EXPECT_TRUE(got->append_only);

  std::string short_text(1024, 'y');  // 1,024 bytes with a line feed
  short_text[1000] = '\n';
  app.set("textview", short_text);
  got = discover_text_sync(view->x, view->y, true, app.xid());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->is_multi_line);
  EXPECT_FALSE(got->append_only);

  app.set("textview", std::string(3000, 'z'));
  got = discover_text_sync(view->x, view->y, true, app.xid());
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->is_multi_line);
  EXPECT_FALSE(got->append_only);
}

TEST(TextSync, TerminalGivesThePromptInput) {
  REQUIRE_ATSPI();
  App app("Terminal sync");
  std::string scroll_back;
  for (int i = 0; i < 2000; ++i) scroll_back += "user@host:~/old$ ls\nfile" + std::to_string(i) + "\n";
  app.set("terminal", scroll_back + "user@host:~/src$ git status");
  const auto terminal = app.centre_of("terminal");
  ASSERT_TRUE(terminal);
  auto got = discover_text_sync(terminal->x, terminal->y, true, app.xid());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "git status");
  EXPECT_FALSE(got->is_multi_line);
  // Only the tail of a long scroll-back is read.
  TextSyncSettings small_tail;
  small_tail.terminal_tail_chars = 8;
  got = discover_text_sync(terminal->x, terminal->y, true, app.xid(), small_tail);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "");  // "t status": the prompt lies before the last 8 characters
}

TEST(TextSync, AFieldOfAnotherWindowUnderThePointIsNotRead) {
  REQUIRE_ATSPI();
  App target("Target window");
  target.set("entry", "mine");
  target.move_to(40, 40);
  App other("Other window");
  other.set("entry", "other");
  other.move_to(40, 40);
  const auto point = other.centre_of("entry");
  ASSERT_TRUE(point);
  // The other window's entry lies under the point: with the target named, it
  // is refused, and the target's own field is read instead.
  auto got = discover_text_sync(point->x, point->y, true, target.xid());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "mine");
  got = discover_text_sync(point->x, point->y, true, other.xid());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "other");
  // A target that names no window of the bus yields nothing.
  EXPECT_EQ(discover_text_sync(point->x, point->y, true, 0x7fffff), std::nullopt);
}

}  // namespace
}  // namespace tandry_platform
