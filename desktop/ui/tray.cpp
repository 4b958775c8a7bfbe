#include "desktop/ui/tray.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>

#include "desktop/ui/panel_window.hpp"

namespace desktop::ui {

namespace {

constexpr const char* kItemXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

constexpr int kRegisterTimeoutMs = 5000;

// The program's mark as the item's ARGB32 (network byte order) pixmap.
GVariant* icon_pixmaps(GdkPixbuf* icon) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (icon != nullptr && gdk_pixbuf_get_colorspace(icon) == GDK_COLORSPACE_RGB &&
      gdk_pixbuf_get_bits_per_sample(icon) == 8) {
    const int w = gdk_pixbuf_get_width(icon), h = gdk_pixbuf_get_height(icon);
    const int stride = gdk_pixbuf_get_rowstride(icon), channels = gdk_pixbuf_get_n_channels(icon);
    const guchar* px = gdk_pixbuf_read_pixels(icon);
    std::string argb;
    argb.reserve(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const guchar* p = px + y * stride + x * channels;
        argb += static_cast<char>(channels == 4 ? p[3] : 255);
        argb += static_cast<char>(p[0]);
        argb += static_cast<char>(p[1]);
        argb += static_cast<char>(p[2]);
      }
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", w, h, bytes);
  }
  return g_variant_builder_end(&list);
}

}  // namespace

struct Tray::Glue {
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Tray*>(data);
    const std::string_view m = method;
    if (m == "Activate" || m == "ContextMenu" || m == "SecondaryActivate") {
      gint32 x = 0, y = 0;
      g_variant_get(parameters, "(ii)", &x, &y);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (m == "Activate" && self->handlers_.activate) self->handlers_.activate(x, y);
      if (m == "ContextMenu") self->show_menu(x, y);
      return;
    }
    if (m == "Scroll") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                          method);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                               GError** error, gpointer data) {
    auto* self = static_cast<Tray*>(data);
    const std::string_view p = property;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(std::string(kTrayId).c_str());
    if (p == "Title") return g_variant_new_string(std::string(kTrayTooltip).c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName") return g_variant_new_string("");
    if (p == "IconPixmap") return icon_pixmaps(self->icon_.get());
    if (p == "ToolTip") {
      GVariantBuilder none;
      g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
      return g_variant_new("(sa(iiay)ss)", "", &none, std::string(kTrayTooltip).c_str(), "");
    }
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path("/NO_DBUSMENU");
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  static void on_entry(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Tray*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "orvella-id"));
    if (id != nullptr && self->handlers_.menu) self->handlers_.menu(id);
  }
};

common::Result<std::unique_ptr<Tray>> Tray::create(GDBusConnection* bus, TrayHandlers handlers) {
  if (bus == nullptr) return common::fail("no session bus for the tray icon");
  std::unique_ptr<Tray> self(new Tray());
  self->bus_ = common::glib::ref(bus);
  self->handlers_ = std::move(handlers);

  // The menu, entries in this order.
  GtkWidget* menu = gtk_menu_new();
  if (menu == nullptr) return common::fail("cannot create the tray menu");
  self->menu_.reset(static_cast<GtkWidget*>(g_object_ref_sink(menu)));
  const struct {
    const char* id;
    std::string text;
  } entries[] = {{"open", "打开 " + std::string(kTrayTooltip)}, {"quit", "退出 " + std::string(kTrayTooltip)}};
  for (const auto& e : entries) {
    GtkWidget* item = gtk_menu_item_new_with_label(e.text.c_str());
    if (item == nullptr) return common::fail("cannot create a tray menu entry");
    g_object_set_data(G_OBJECT(item), "orvella-id", const_cast<char*>(e.id));
    g_signal_connect(item, "activate", G_CALLBACK(&Glue::on_entry), self.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show(item);
  }

  GdkPixbuf* icon = program_icon();
  if (icon == nullptr) return common::fail("cannot decode the tray image");
  self->icon_ = common::glib::adopt(icon);

  common::glib::ErrorSlot error;
  const auto node = common::glib::adopt(g_dbus_node_info_new_for_xml(kItemXml, error.out()));
  if (!node) {
    std::string message = error.failed() ? error.get()->message : "bad interface";
    return common::fail("cannot build the tray icon: " + message);
  }
  static const GDBusInterfaceVTable vtable = {&Glue::on_call, &Glue::on_property, nullptr, {}};
  self->object_ = g_dbus_connection_register_object(bus, std::string(kItemPath).c_str(), node->interfaces[0], &vtable,
                                                    self.get(), nullptr, error.out());
  if (self->object_ == 0) {
    std::string message = error.failed() ? error.get()->message : "cannot export";
    return common::fail("cannot build the tray icon: " + message);
  }

  self->name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  self->owner_ = g_bus_own_name_on_connection(
      bus, self->name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, gpointer p) { static_cast<Tray*>(p)->register_with_watcher(); }, nullptr,
      self.get(), nullptr);
  self->watch_ = g_bus_watch_name_on_connection(
      bus, std::string(kWatcherName).c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer p) { static_cast<Tray*>(p)->register_with_watcher(); },
      nullptr, self.get(), nullptr);
  return self;
}

Tray::~Tray() {
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  if (owner_ != 0) g_bus_unown_name(owner_);
  if (object_ != 0) g_dbus_connection_unregister_object(bus_.get(), object_);
  if (menu_) gtk_widget_destroy(menu_.get());
}

void Tray::register_with_watcher() {
  // A watcher that is not there, or refuses, leaves the item unregistered until
  // the next watcher appears.
  g_dbus_connection_call(bus_.get(), std::string(kWatcherName).c_str(), "/StatusNotifierWatcher",
                         "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
                         g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                         kRegisterTimeoutMs, nullptr,
                         +[](GObject* source, GAsyncResult* result, gpointer) {
                           // The reply is not read.
                           (void)common::glib::adopt(
                               g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
                         },
                         nullptr);
}

void Tray::show_menu(int x, int y) {
  GdkScreen* screen = gdk_screen_get_default();
  if (screen == nullptr) return;
  GdkWindow* root = gdk_screen_get_root_window(screen);
  // The point is in physical pixels; GTK positions in logical ones.
  const int scale = std::max(1, gdk_window_get_scale_factor(root));
  // The menu hangs from a one-pixel rectangle at the click, down and to the right
  // where the monitor's work area has room for all of it; otherwise it flips above
  // the click (a tray on a bottom panel) or to its left, and slides back inside the
  // work area when the click itself lies on the panel. Placed whole, it never
  // shrinks into a scrolling menu that shows no entries.
  const GdkRectangle at{x / scale, y / scale, 1, 1};
  g_object_set(menu_.get(), "anchor-hints", GDK_ANCHOR_FLIP | GDK_ANCHOR_SLIDE | GDK_ANCHOR_RESIZE, "rect-anchor-dx", 0,
               "rect-anchor-dy", 0, nullptr);
  gtk_menu_popup_at_rect(GTK_MENU(menu_.get()), root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
}

}  // namespace desktop::ui
