// Tray items as StatusNotifierItems on the session bus: the items a watcher
// knows of, and every bus name of the form org.kde.StatusNotifierItem-<pid>-<n>
// (there is no watcher without a panel), matched to their processes through
// the bus daemon's record of its peers.
#include <gio/gio.h>

#include <memory>
#include <set>

#include "common/core/glib.hpp"
#include "common/core/text.hpp"
#include "platform/wake.hpp"

namespace tandry_platform {
namespace {

constexpr int kCallLimitMs = 1000;
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

using VariantPtr = common::glib::Ptr<GVariant>;

VariantPtr call(GDBusConnection* bus, const char* dest, const char* path, const char* iface, const char* method,
                GVariant* args, const char* reply_type) {
  common::glib::ErrorSlot error;
  return VariantPtr(g_dbus_connection_call_sync(bus, dest, path, iface, method, args,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallLimitMs, nullptr, error.out()));
}

struct Item {
  std::string owner;  // the unique name of the connection that serves it
  std::string path;
};

class SessionTrayItems final : public TrayItems {
public:
  explicit SessionTrayItems(Desktop& desktop) : desktop_(desktop) {}

  bool poke(const CaptureTarget& target, bool secondary) override {
    common::glib::ErrorSlot error;
    common::glib::Ptr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!bus) return false;
    const auto app = target.executable ? target.executable : target.app_name;
    std::vector<Item> collected;
    std::set<std::pair<std::string, std::string>> seen;
    for (auto& item : items(bus.get())) {
      const std::uint32_t pid = pid_of(bus.get(), item.owner);
      if (pid == 0) continue;
      bool belongs = target.pid && *target.pid == pid;
      if (!belongs && app) {
        const auto image = desktop_.process_image(pid);
        belongs = image.name && common::text::ascii_lower(*image.name) == common::text::ascii_lower(*app);
      }
      if (belongs && seen.emplace(item.owner, item.path).second) collected.push_back(std::move(item));
    }
    for (const auto& item : collected) {
      // Sent without waiting for the answer, as a click would be.
      g_dbus_connection_call(bus.get(), item.owner.c_str(), item.path.c_str(), kItemInterface,
                             secondary ? "SecondaryActivate" : "Activate", g_variant_new("(ii)", 0, 0), nullptr,
                             G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallLimitMs, nullptr, nullptr, nullptr);
    }
    if (!collected.empty()) g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
    return !collected.empty();
  }

private:
  static std::string owner_of(GDBusConnection* bus, const std::string& name) {
    if (name.starts_with(":")) return name;
    auto reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                      g_variant_new("(s)", name.c_str()), "(s)");
    if (!reply) return {};
    const gchar* owner = nullptr;
    g_variant_get(reply.get(), "(&s)", &owner);
    return owner ? owner : "";
  }

  static std::uint32_t pid_of(GDBusConnection* bus, const std::string& name) {
    auto reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
    if (!reply) return 0;
    guint32 pid = 0;
    g_variant_get(reply.get(), "(u)", &pid);
    return pid;
  }

  static std::vector<Item> items(GDBusConnection* bus) {
    std::vector<Item> out;
    auto add = [&](const std::string& service, const std::string& path) {
      std::string owner = owner_of(bus, service);
      if (!owner.empty()) out.push_back({std::move(owner), path});
    };
    // A watcher lists "service/path" or a bare service.
    if (auto reply = call(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                          "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"),
                          "(v)")) {
      GVariant* inner = nullptr;
      g_variant_get(reply.get(), "(v)", &inner);
      VariantPtr value(inner);
      if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE("as"))) {
        GVariantIter it;
        g_variant_iter_init(&it, value.get());
        const gchar* entry = nullptr;
        while (g_variant_iter_next(&it, "&s", &entry)) {
          const std::string e = entry;
          const auto slash = e.find('/');
          if (slash == std::string::npos) add(e, "/StatusNotifierItem");
          else add(e.substr(0, slash), e.substr(slash));
        }
      }
    }
    if (auto reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                          nullptr, "(as)")) {
      GVariantIter* raw = nullptr;
      g_variant_get(reply.get(), "(as)", &raw);
      const common::glib::Ptr<GVariantIter> it(raw);
      const gchar* name = nullptr;
      while (g_variant_iter_next(it.get(), "&s", &name))
        if (std::string_view(name).starts_with("org.kde.StatusNotifierItem-")) add(name, "/StatusNotifierItem");
    }
    return out;
  }

  Desktop& desktop_;
};

}  // namespace

std::unique_ptr<TrayItems> session_tray_items(Desktop& desktop) { return std::make_unique<SessionTrayItems>(desktop); }

}  // namespace tandry_platform
