#include "desktop/app/gui_shell.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "common/core/glib.hpp"
#include "desktop/runtime/commands.hpp"

namespace desktop::app {

void post_to_main(std::function<void()> fn) {
  // An idle source on the default context: it runs on the loop's next turn and
  // never in the calling thread.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

GuiShell::~GuiShell() = default;

void GuiShell::close() {
  panel_ = nullptr;
  tray_.reset();
  panel_owner_.reset();
}

common::Result<void> GuiShell::build(GDBusConnection* bus) {
  std::weak_ptr<GuiShell> weak = weak_from_this();
  auto handler = [weak](std::string command, common::json::Value args, ui::CommandReply reply) {
    auto self = weak.lock();
    std::shared_ptr<runtime::Desktop> d = self ? self->desktop_ : nullptr;
    if (!d || !runtime::invoke_handler(d, command, args, reply)) reply(common::fail(runtime::unknown_command_text(command)));
  };
  auto panel = ui::PanelWindow::create(std::move(handler), post_to_main);
  if (!panel.ok()) return std::move(panel).error();
  panel_owner_ = std::move(*panel);
  panel_ = panel_owner_.get();

  ui::TrayHandlers handlers;
  handlers.activate = [weak](int x, int y) {
    if (auto self = weak.lock(); self && self->panel()) self->panel()->tray_click(x, y);
  };
  handlers.menu = [weak](std::string_view id) {
    if (auto self = weak.lock()) self->tray_menu(id);
  };
  auto tray = ui::Tray::create(bus, std::move(handlers));
  if (!tray.ok()) return std::move(tray).error();
  tray_ = std::move(*tray);
  return common::ok();
}

void GuiShell::show_panel_at_start() {
  auto* p = panel();
  if (p == nullptr) return;
  if (auto corner = p->work_area_corner()) p->place(corner->first, corner->second);
  p->show();
}

void GuiShell::tray_menu(std::string_view id) {
  if (id == "open") {
    if (auto* p = panel()) p->show();
  } else if (id == "quit") {
    exit_requested(0);
  }
}

void GuiShell::show_panel() {
  post_to_main([weak = weak_from_this()] {
    if (auto self = weak.lock(); self && self->panel()) self->panel()->show();
  });
}

void GuiShell::hide_panel() {
  post_to_main([weak = weak_from_this()] {
    if (auto self = weak.lock(); self && self->panel()) self->panel()->hide();
  });
}

std::optional<bool> GuiShell::panel_visible() {
  auto* p = panel();
  if (p == nullptr) return std::nullopt;
  return p->visible_any_thread();
}

std::optional<bool> GuiShell::panel_always_on_top() {
  auto* p = panel();
  if (p == nullptr) return std::nullopt;
  return p->always_on_top_any_thread();
}

void GuiShell::request_exit(int code) {
  int none = 0;
  if (code != 0) failure_.compare_exchange_strong(none, code);
  post_to_main([weak = weak_from_this(), code] {
    if (auto self = weak.lock()) self->exit_requested(code);
  });
}

common::Result<void> GuiShell::open_uri(const std::string& uri) {
  std::string target = uri;
  if (!uri.empty() && uri[0] == '/') {
    const auto file = common::glib::adopt(g_file_new_for_path(uri.c_str()));
    const auto u = common::glib::adopt(g_file_get_uri(file.get()));
    target = u.get();
  }
  common::glib::ErrorSlot error;
  if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, error.out())) {
    std::string message = error.failed() ? error.get()->message : "cannot open";
    return common::fail(message);
  }
  return common::ok();
}

void GuiShell::exit_requested(int code) {
  if (!desktop_ || desktop_->on_exit_requested()) {
    exit_code_ = code;
    g_main_loop_quit(loop_);
  }
}

}  // namespace desktop::app
