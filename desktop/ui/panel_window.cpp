#include "desktop/ui/panel_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <array>
#include <cmath>

#include "common/core/glib.hpp"
#include "desktop/ui/assets.hpp"

// WebKit's boxed types, released by their own unref.
template <>
struct common::glib::Release<WebKitScriptMessageReply> {
  static void release(WebKitScriptMessageReply* p) noexcept { webkit_script_message_reply_unref(p); }
};
template <>
struct common::glib::Release<WebKitUserScript> {
  static void release(WebKitUserScript* p) noexcept { webkit_user_script_unref(p); }
};

namespace desktop::ui {

using common::glib::Ptr;

namespace {

constexpr std::array<std::string_view, 13> kCommands = {
    "snapshot",  "start_bridge",   "stop_bridge", "disconnect",  "unpair",
    "open_workspace", "open_data", "set_autostart", "hide_panel", "quit_bridge",
    "accessibility_status", "request_accessibility", "reveal_accessibility_app"};

constexpr const char* kHandlerName = "orvella";

// Defines the page's invoke function over the reply-capable message handler.
// Replies are JSON text; a refusal rejects with its sentence.
constexpr const char* kInvokeScript = R"JS((() => {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvella;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const invoke = (command, args) =>
    post(JSON.stringify({ command: String(command), args: args === undefined ? {} : args })).then(
      (text) => JSON.parse(text),
      (e) => {
        throw typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : String(e);
      });
  Object.defineProperty(window, '__ORVELLA__', {
    value: Object.freeze({ invoke }), writable: false, configurable: false, enumerable: false });
})();)JS";


bool ours(std::string_view uri) {
  // "orvella:" followed by anything: the scheme is compared case-insensitively.
  if (uri.size() <= kScheme.size() || uri[kScheme.size()] != ':') return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (g_ascii_tolower(uri[i]) != kScheme[i]) return false;
  return true;
}

}  // namespace

bool is_shell_command(std::string_view command) {
  for (auto c : kCommands)
    if (c == command) return true;
  return false;
}

CallCheck check_call(std::string_view window_label, std::string_view page_uri, std::string_view command) {
  if (window_label != kWindowLabel || !ours(page_uri)) return CallCheck::foreign_page;
  if (!is_shell_command(command)) return CallCheck::unknown_command;
  return CallCheck::allowed;
}

bool navigation_allowed(std::string_view uri) { return ours(uri); }

std::optional<MonitorInfo> monitor_at(double x, double y) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  if (std::isnan(x) || std::isnan(y)) return std::nullopt;
  const double px = std::trunc(x), py = std::trunc(y);
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    const int scale = gdk_monitor_get_scale_factor(m);
    GdkRectangle g, w;
    gdk_monitor_get_geometry(m, &g);
    if (px < double(g.x) * scale || py < double(g.y) * scale || px >= double(g.x + g.width) * scale ||
        py >= double(g.y + g.height) * scale)
      continue;
    gdk_monitor_get_workarea(m, &w);
    MonitorInfo info;
    info.scale = scale;
    info.work_area = WorkArea{w.x * scale, w.y * scale, static_cast<std::uint32_t>(std::max(0, w.width * scale)),
                              static_cast<std::uint32_t>(std::max(0, w.height * scale))};
    return info;
  }
  return std::nullopt;
}

GdkPixbuf* program_icon() {
  auto mark = asset("/mark.png");
  if (!mark) return nullptr;
  Ptr<GdkPixbuf> decoded;
  {
    const Ptr<GInputStream> in(
        g_memory_input_stream_new_from_data(mark->bytes.data(), static_cast<gssize>(mark->bytes.size()), nullptr));
    decoded.reset(gdk_pixbuf_new_from_stream(in.get(), nullptr, nullptr));
  }
  if (!decoded) return nullptr;
  const Ptr<GdkPixbuf> rgba(gdk_pixbuf_get_has_alpha(decoded.get())
                                ? GDK_PIXBUF(g_object_ref(decoded.get()))
                                : gdk_pixbuf_add_alpha(decoded.get(), FALSE, 0, 0, 0));
  decoded.reset();
  if (!rgba) return nullptr;
  return gdk_pixbuf_scale_simple(rgba.get(), 256, 256, GDK_INTERP_BILINEAR);
}

struct PanelWindow::Glue {
  // One page call waiting for its reply; finished on the main loop.
  struct Pending {
    Pending(WebKitScriptMessageReply* r, JSCContext* c)
        : context(common::glib::ref(c)), reply(webkit_script_message_reply_ref(r)) {}
    // Released in reverse: the reply, then the context.
    Ptr<JSCContext> context;
    Ptr<WebKitScriptMessageReply> reply;
  };

  static void finish(Pending& p, const common::Result<std::string>& r) {
    if (r.ok()) {
      const Ptr<JSCValue> v(jsc_value_new_string(p.context.get(), r->c_str()));
      webkit_script_message_reply_return_value(p.reply.get(), v.get());
    } else {
      webkit_script_message_reply_return_error_message(p.reply.get(), r.error().message().c_str());
    }
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<PanelWindow*>(data);
    auto refuse = [&](const std::string& text) {
      webkit_script_message_reply_return_error_message(reply, text.c_str());
      return TRUE;
    };
    const gchar* page = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(self->web_view_));
    std::string command;
    common::json::Value args = common::json::Value::object();
    if (jsc_value_is_string(message)) {
      const Ptr<gchar> text(jsc_value_to_string(message));
      auto parsed = common::json::parse_json_value(text.get());
      if (parsed.ok() && parsed->is_object() && parsed->contains("command") && (*parsed)["command"].is_string()) {
        command = (*parsed)["command"].get<std::string>();
        if (parsed->contains("args")) args = (*parsed)["args"];
      }
    }
    switch (check_call(kWindowLabel, page ? page : "", command)) {
      case CallCheck::foreign_page:
        return refuse("command " + command + " not allowed");
      case CallCheck::unknown_command:
        return refuse("command " + command + " not found");
      case CallCheck::allowed:
        break;
    }
    auto pending = std::make_shared<Pending>(reply, jsc_value_get_context(message));
    auto answered = std::make_shared<std::atomic<bool>>(false);
    Post post = self->post_;
    self->handler_(std::move(command), std::move(args),
                   [pending, answered, post](common::Result<std::string> r) mutable {
                     if (answered->exchange(true)) return;
                     post([pending, r = std::move(r)]() { finish(*pending, r); });
                   });
    return TRUE;
  }

  static void on_scheme(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    auto found = asset(path);
    const std::string body = found ? found->bytes : std::string();
    Ptr<WebKitURISchemeResponse> response;
    {
      const Ptr<GBytes> bytes(g_bytes_new(body.data(), body.size()));
      const Ptr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
      response.reset(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
    }
    const std::string mime = found ? found->mime : "text/plain";
    webkit_uri_scheme_response_set_status(response.get(), found ? 200 : 404, found ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // With headers of our own WebKit takes the type from them too.
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy(kIpcOrigin).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const gchar* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || uri == nullptr || !navigation_allowed(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    // A close request only hides the panel.
    static_cast<PanelWindow*>(data)->hide();
    return TRUE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<PanelWindow*>(data)->focus_lost();
    return FALSE;
  }
};

common::Result<std::unique_ptr<PanelWindow>> PanelWindow::create(CommandHandler handler, Post post,
                                                                  std::chrono::milliseconds hide_delay) {
  std::unique_ptr<PanelWindow> self(new PanelWindow());
  self->handler_ = std::move(handler);
  self->post_ = std::move(post);
  self->hide_delay_ = hide_delay;

  // The web view holds its own references to both.
  const Ptr<WebKitWebContext> owned_context(webkit_web_context_new_ephemeral());
  WebKitWebContext* context = owned_context.get();
  if (context == nullptr) return common::fail("cannot create the web context");
  webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(), &Glue::on_scheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());

  const Ptr<WebKitUserContentManager> owned_content(webkit_user_content_manager_new());
  WebKitUserContentManager* content = owned_content.get();
  const std::string allow = std::string(kScheme) + "://*/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  {
    const Ptr<WebKitUserScript> script(webkit_user_script_new(
        kInvokeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list,
        nullptr));
    webkit_user_content_manager_add_script(content, script.get());
  }
  g_signal_connect(content, "script-message-with-reply-received::orvella", G_CALLBACK(&Glue::on_message), self.get());
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr))
    return common::fail("cannot register the panel's command channel");

  self->web_view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(self->web_view_));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  g_signal_connect(self->web_view_, "decide-policy", G_CALLBACK(&Glue::on_decide_policy), nullptr);
  g_signal_connect(self->web_view_, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                                     WebKitHitTestResult*, gpointer) -> gboolean {
                     return TRUE;
                   }),
                   nullptr);
  gtk_widget_set_size_request(self->web_view_, kPanelWidth, kPanelHeight);

  self->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(self->window_);
  gtk_window_set_title(w, std::string(kTitle).c_str());
  gtk_window_set_role(w, std::string(kWindowLabel).c_str());
  gtk_window_set_decorated(w, FALSE);
  gtk_window_set_resizable(w, FALSE);
  gtk_window_set_keep_above(w, TRUE);
  gtk_window_set_keep_below(w, FALSE);
  gtk_window_set_skip_taskbar_hint(w, TRUE);
  gtk_window_set_skip_pager_hint(w, TRUE);
  gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  gtk_window_set_default_size(w, kPanelWidth, kPanelHeight);
  if (const Ptr<GdkPixbuf> icon{program_icon()}) gtk_window_set_icon(w, icon.get());
  self->keep_above_ = true;
  gtk_container_add(GTK_CONTAINER(self->window_), self->web_view_);
  g_signal_connect(self->window_, "delete-event", G_CALLBACK(&Glue::on_delete), self.get());
  g_signal_connect(self->window_, "focus-out-event", G_CALLBACK(&Glue::on_focus_out), self.get());
  gtk_widget_show(self->web_view_);
  gtk_widget_realize(self->window_);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(self->web_view_), std::string(kPageUri).c_str());
  return self;
}

PanelWindow::~PanelWindow() {
  *alive_ = false;
  if (window_ != nullptr) gtk_widget_destroy(window_);
}

void PanelWindow::show() {
  gtk_widget_show(window_);
  visible_ = true;
  GdkWindow* gw = gtk_widget_get_window(window_);
  guint32 now = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  if (gw != nullptr && GDK_IS_X11_WINDOW(gw)) now = gdk_x11_get_server_time(gw);
#endif
  gtk_window_present_with_time(GTK_WINDOW(window_), now);
}

void PanelWindow::hide() {
  gtk_widget_hide(window_);
  visible_ = false;
}

bool PanelWindow::visible() const { return gtk_widget_get_visible(window_); }

bool PanelWindow::has_focus() const {
  return gtk_window_is_active(GTK_WINDOW(window_)) || gtk_window_has_toplevel_focus(GTK_WINDOW(window_));
}

void PanelWindow::place(double x, double y) {
  auto monitor = monitor_at(x, y);
  if (!monitor) return;
  const Placement p = place_panel(monitor->work_area, monitor->scale, x, y);
  // GTK takes sizes and positions in logical pixels of an integer scale.
  const double s = monitor->scale > 0 ? monitor->scale : 1.0;
  const int w = std::max(1, static_cast<int>(p.width / s)), h = std::max(1, static_cast<int>(p.height / s));
  gtk_widget_set_size_request(web_view_, w, h);
  // Placed once, the panel keeps its place when it is shown again.
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_NONE);
  gtk_window_resize(GTK_WINDOW(window_), w, h);
  gtk_window_move(GTK_WINDOW(window_), static_cast<int>(p.x / s), static_cast<int>(p.y / s));
}

std::optional<std::pair<double, double>> PanelWindow::work_area_corner() {
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (display == nullptr) return std::nullopt;
  GdkMonitor* m = gw != nullptr ? gdk_display_get_monitor_at_window(display, gw) : nullptr;
  if (m == nullptr) m = gdk_display_get_primary_monitor(display);
  if (m == nullptr) return std::nullopt;
  GdkRectangle a;
  gdk_monitor_get_workarea(m, &a);
  const int s = gdk_monitor_get_scale_factor(m);
  if (a.width <= 0 || a.height <= 0) return std::nullopt;
  return std::make_pair(double((a.x + a.width) * s - 1), double((a.y + a.height) * s - 1));
}

void PanelWindow::tray_click(double x, double y) {
  ++panel_events_;
  if (visible()) {
    hide();
    return;
  }
  place(x, y);
  show();
}

void PanelWindow::focus_lost() {
  const std::uint64_t generation = ++panel_events_;
  struct Check {
    PanelWindow* self;
    std::weak_ptr<bool> alive;
    std::uint64_t generation;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(hide_delay_.count()),
      [](gpointer p) -> gboolean {
        auto* c = static_cast<Check*>(p);
        auto alive = c->alive.lock();
        if (!alive || !*alive) return G_SOURCE_REMOVE;
        if (c->self->panel_events_.load() != c->generation) return G_SOURCE_REMOVE;
        if (!c->self->has_focus()) c->self->hide();
        return G_SOURCE_REMOVE;
      },
      new Check{this, alive_, generation}, [](gpointer p) { delete static_cast<Check*>(p); });
}

}  // namespace desktop::ui
