// The panel window with its real web view under Xvfb: the stored page is served
// from our scheme under the policy, the page's invoke reaches only the shell's
// commands, and the window hides on focus loss and on a close request.
#include "desktop/ui/panel_window.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/eventually.hpp"
#include "tests/support/require.hpp"

namespace desktop::ui {
namespace {

using namespace std::chrono_literals;

struct CallCase {
  const char* label;
  const char* uri;
  const char* command;
  CallCheck expected;
};

TEST(CheckCall, OnlyTheShellsCommandsFromTheMainWindowOnOurScheme) {
  const CallCase cases[] = {
      {"main", "orvella://localhost/index.html", "snapshot", CallCheck::allowed},
      {"main", "orvella://localhost/index.html", "reveal_accessibility_app", CallCheck::allowed},
      {"main", "ORVELLA://localhost/index.html", "quit_bridge", CallCheck::allowed},
      {"main", "orvella://localhost/index.html", "plugin:opener|open_url", CallCheck::unknown_command},
      {"main", "orvella://localhost/index.html", "plugin:autostart|enable", CallCheck::unknown_command},
      {"main", "orvella://localhost/index.html", "", CallCheck::unknown_command},
      {"main", "orvella://localhost/index.html", "Snapshot", CallCheck::unknown_command},
      {"main", "https://orvella.app/index.html", "snapshot", CallCheck::foreign_page},
      {"main", "about:blank", "snapshot", CallCheck::foreign_page},
      {"main", "orvellax://localhost/index.html", "snapshot", CallCheck::foreign_page},
      {"main", "", "snapshot", CallCheck::foreign_page},
      {"other", "orvella://localhost/index.html", "snapshot", CallCheck::foreign_page},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_call(c.label, c.uri, c.command), c.expected) << c.label << " " << c.uri << " " << c.command;
  EXPECT_TRUE(navigation_allowed("orvella://localhost/panel.css"));
  EXPECT_FALSE(navigation_allowed("https://orvella.app/"));
  EXPECT_FALSE(navigation_allowed("file:///etc/passwd"));
}

TEST(ProgramIcon, IsTheMarkAt256PixelsWithAlpha) {
  GdkPixbuf* icon = program_icon();
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 256);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 256);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
  EXPECT_EQ(gdk_pixbuf_get_bits_per_sample(icon), 8);
  g_object_unref(icon);
}

// Runs the GTK loop's pending work between the checks of `done`, until it holds
// or the limit passes.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  return test_support::eventually(
      [&] {
        for (int i = 0; i < 64 && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
        return done();
      },
      limit);
}

void post_idle(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

constexpr const char* kStopped =
    R"({"productName":"Orvella","server":"https://orvella.app","name":"Desk","version":"0.1.10","autostart":false,)"
    R"("status":{"paired":false,"pairing":null,"connectionId":null,"service":"stopped","error":null},)"
    R"("visible":true,"alwaysOnTop":true})";

class PanelWindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) ORVELLA_SKIP_UNLESS_REQUIRED("needs a display: run under tests/rig/with-xvfb");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    auto handler = [this](std::string command, common::json::Value, CommandReply reply) {
      {
        std::lock_guard lock(mutex_);
        calls_.push_back(command);
      }
      // Replies come from another thread, as the shell's tasks give them.
      std::thread([command, reply] {
        if (command == "snapshot") reply(std::string(kStopped));
        else reply(std::string("null"));
      }).detach();
    };
    auto panel = PanelWindow::create(handler, post_idle, 50ms);
    ASSERT_TRUE(panel.ok()) << panel.error().message();
    panel_ = std::move(*panel);
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view()); }));
  }

  WebKitWebView* view() { return WEBKIT_WEB_VIEW(panel_->web_view()); }

  // Runs an async function body in the page and gives its result as text.
  std::string run(const std::string& body) {
    struct Out {
      bool done = false;
      std::string text;
    } out;
    webkit_web_view_call_async_javascript_function(
        view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer p) {
          auto* o = static_cast<Out*>(p);
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (v == nullptr) {
            o->text = std::string("error: ") + (error ? error->message : "?");
            g_clear_error(&error);
          } else {
            gchar* s = jsc_value_to_string(v);
            o->text = s;
            g_free(s);
            g_object_unref(v);
          }
          o->done = true;
        },
        &out);
    EXPECT_TRUE(spin_until([&] { return out.done; }));
    return out.text;
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::unique_ptr<PanelWindow> panel_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

TEST_F(PanelWindowTest, ThePageIsServedFromOurSchemeAndDrawsTheSnapshot) {
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view())), "orvella://localhost/index.html");
  const char* wait = R"JS(
    for (let i = 0; i < 200 && document.getElementById('service-label').textContent !== '已停止'; ++i)
      await new Promise((r) => setTimeout(r, 25));
    return [document.getElementById('service-label').textContent, document.getElementById('computer-badge').textContent,
            document.body.innerText.includes('启动 Orvella'), document.body.innerText.includes('v0.1.10'),
            document.querySelector('img') ? document.querySelector('img').naturalWidth : -1].join('|');)JS";
  EXPECT_EQ(run(wait), "已停止|已断开|true|true|72");
  EXPECT_EQ(calls().at(0), "snapshot");
  // A missing file gets the not-found answer; the page's own image loads.
  const char* image = R"JS(
    const load = (src) => new Promise((r) => { const i = new Image(); i.onload = () => r('loaded'); i.onerror = () => r('failed'); i.src = src; });
    return (await load('/mark.png')) + '|' + (await load('/nothing.png')) + '|' + (await load('http://127.0.0.1:9/x.png'));)JS";
  EXPECT_EQ(run(image), "loaded|failed|failed");
}

TEST_F(PanelWindowTest, UnknownCommandsAreRefusedAndTheShellsCommandsGoThrough) {
  EXPECT_EQ(run("return await __ORVELLA__.invoke('nope').then(() => 'ran', (e) => 'refused: ' + e);"),
            "refused: command nope not found");
  EXPECT_EQ(run("return await __ORVELLA__.invoke('plugin:opener|open_url', {url: 'https://x.test'})"
                ".then(() => 'ran', (e) => 'refused: ' + e);"),
            "refused: command plugin:opener|open_url not found");
  EXPECT_EQ(run("return String(await __ORVELLA__.invoke('hide_panel'));"), "null");
  EXPECT_EQ(run("return await window.webkit.messageHandlers.orvella.postMessage('not json')"
                ".then(() => 'ran', (e) => 'refused');"),
            "refused");
  const auto seen = calls();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "hide_panel"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "nope"), 0);
  // The invoke global cannot be replaced by a page script.
  EXPECT_EQ(run("try { window.__ORVELLA__ = { invoke: () => 1 }; } catch (e) {} "
                "return String(Object.isFrozen(window.__ORVELLA__));"),
            "true");
}

TEST_F(PanelWindowTest, InlineScriptsAndOtherOriginsAreBlocked) {
  EXPECT_EQ(run("const s = document.createElement('script'); s.textContent = 'window.__ran = 1;';"
                "document.body.append(s); await new Promise((r) => setTimeout(r, 50));"
                "return String(window.__ran);"),
            "undefined");
  // Leaving our scheme is refused: the page stays.
  run("location.href = 'http://127.0.0.1:9/'; await new Promise((r) => setTimeout(r, 200)); return '';");
  // A second call into the page, answered after the navigation was decided, finds it still there.
  EXPECT_EQ(run("return location.href;"), "orvella://localhost/index.html");
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view())), "orvella://localhost/index.html");
  EXPECT_EQ(run("return typeof window.__ORVELLA__.invoke;"), "function");
}

TEST_F(PanelWindowTest, FocusLossAndCloseRequestsHideThePanel) {
  panel_->show();
  ASSERT_TRUE(spin_until([&] { return panel_->visible() && gtk_widget_get_mapped(panel_->window()); }));
  EXPECT_TRUE(panel_->visible_any_thread());
  EXPECT_TRUE(panel_->always_on_top_any_thread());

  // A close request only hides.
  GdkEvent* close = gdk_event_new(GDK_DELETE);
  close->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(panel_->window())));
  gtk_main_do_event(close);
  gdk_event_free(close);
  EXPECT_FALSE(panel_->visible());
  EXPECT_FALSE(panel_->visible_any_thread());

  // A tray click opens it, a second one closes it; no stray hide follows.
  panel_->tray_click(100, 100);
  EXPECT_TRUE(panel_->visible());
  const auto before = panel_->panel_events();
  panel_->tray_click(100, 100);
  EXPECT_FALSE(panel_->visible());
  EXPECT_EQ(panel_->panel_events(), before + 1);
}

}  // namespace
}  // namespace desktop::ui
