// The tray icon "bridge": a StatusNotifierItem of our own on the session bus.
// The tray host calls Activate(x, y) for a left click (at that screen point) and
// ContextMenu(x, y) for the menu, which we show ourselves: "打开 Orvella" above
// "退出 Orvella". The item registers with the session's StatusNotifierWatcher,
// and again whenever a watcher appears. Everything runs on the GTK main loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/core/error.hpp"
#include "common/core/glib.hpp"

typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GtkWidget GtkWidget;

namespace desktop::ui {

inline constexpr std::string_view kTrayId = "bridge";
inline constexpr std::string_view kTrayTooltip = "Orvella";
inline constexpr std::string_view kItemPath = "/StatusNotifierItem";
inline constexpr std::string_view kWatcherName = "org.kde.StatusNotifierWatcher";

struct TrayHandlers {
  // A left click at the physical screen point (x, y).
  std::function<void(int x, int y)> activate;
  // A menu entry was chosen: "open" or "quit".
  std::function<void(std::string_view id)> menu;
};

class Tray {
public:
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Exports the item on `bus`, takes its bus name and starts watching for the watcher.
  static common::Result<std::unique_ptr<Tray>> create(GDBusConnection* bus, TrayHandlers handlers);

  const std::string& bus_name() const noexcept { return name_; }
  // Shows the menu at the physical screen point (x, y).
  void show_menu(int x, int y);

private:
  Tray() = default;
  struct Glue;
  void register_with_watcher();

  common::glib::Ptr<GDBusConnection> bus_;
  TrayHandlers handlers_;
  std::string name_;
  unsigned object_ = 0, owner_ = 0, watch_ = 0;
  common::glib::Ptr<GtkWidget> menu_;  // destroyed by ~Tray, then released
  common::glib::Ptr<GdkPixbuf> icon_;
};

}  // namespace desktop::ui
