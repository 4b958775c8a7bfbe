// A tiny StatusNotifierWatcher for the tests (the distribution ships none):
// owns org.kde.StatusNotifierWatcher on the session bus and prints
// "registered <service> <sender>" for every item that registers, and "ready"
// once it owns the name. Ends when stdin closes, or with status 1 when the name
// is taken.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* kXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)XML";

std::vector<std::string> items;

void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const gchar* service = nullptr;
  g_variant_get(parameters, "(&s)", &service);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    items.emplace_back(service);
    std::printf("registered %s %s\n", service, sender);
    std::fflush(stdout);
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", service), nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                      gpointer) {
  if (g_strcmp0(property, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& i : items) g_variant_builder_add(&b, "s", i.c_str());
    return g_variant_builder_end(&b);
  }
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  return g_variant_new_int32(0);
}

}  // namespace

int main() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "sni_watcher: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
  g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      +[](GDBusConnection*, const gchar*, gpointer) {
        std::fprintf(stderr, "sni_watcher: the watcher name is taken\n");
        std::exit(1);
      },
      nullptr, nullptr);
  g_unix_fd_add(
      0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      +[](gint fd, GIOCondition, gpointer data) -> gboolean {
        char buf[256];
        if (read(fd, buf, sizeof buf) > 0) return G_SOURCE_CONTINUE;
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_dbus_node_info_unref(node);
  g_object_unref(bus);
  g_main_loop_unref(loop);
  return 0;
}
