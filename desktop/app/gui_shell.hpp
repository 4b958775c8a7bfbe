// The application shell over GTK: the panel window "main", the tray icon
// "bridge", the exit request and the URI launcher. Calls may come from any
// thread: window operations are posted to the GTK main loop (never run in the
// caller, so a worker never waits for a blocked loop) and the queries answer
// from values the loop keeps up to date.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "desktop/runtime/desktop.hpp"
#include "desktop/runtime/shell.hpp"
#include "desktop/ui/panel_window.hpp"
#include "desktop/ui/tray.hpp"

typedef struct _GMainLoop GMainLoop;
typedef struct _GDBusConnection GDBusConnection;

namespace desktop::app {

// Runs `fn` later on the GTK main loop.
void post_to_main(std::function<void()> fn);

class GuiShell : public desktop::Shell, public std::enable_shared_from_this<GuiShell> {
public:
  explicit GuiShell(GMainLoop* loop) : loop_(loop) {}
  ~GuiShell() override;

  void set_desktop(std::shared_ptr<runtime::Desktop> d) { desktop_ = std::move(d); }
  // The code of the exit that went through, unless a failing one was asked for before:
  // the exit after the bridge's stop asks for 0, and must not hide why it was stopped.
  int exit_code() const {
    const int failed = failure_.load();
    return failed != 0 ? failed : exit_code_;
  }

  // On the loop's thread: the hidden panel window, then the tray icon on `bus`.
  common::Result<void> build(GDBusConnection* bus);
  // On the loop's thread: takes the panel and the tray icon down. The shell
  // itself may be let go later from any thread (the desktop holds it).
  void close();
  // On the loop's thread: places the panel in the bottom-right corner of its
  // monitor's work area and shows it.
  void show_panel_at_start();

  void show_panel() override;
  void hide_panel() override;
  std::optional<bool> panel_visible() override;
  std::optional<bool> panel_always_on_top() override;
  void request_exit(int code) override;
  common::Result<void> open_uri(const std::string& uri) override;

  // On the loop's thread.
  void exit_requested(int code);
  void tray_menu(std::string_view id);
  ui::PanelWindow* panel() const noexcept { return panel_.load(); }

private:
  GMainLoop* loop_;
  std::shared_ptr<runtime::Desktop> desktop_;
  std::unique_ptr<ui::PanelWindow> panel_owner_;
  std::atomic<ui::PanelWindow*> panel_{nullptr};
  std::unique_ptr<ui::Tray> tray_;
  int exit_code_ = 0;
  std::atomic<int> failure_{0};  // the first non-zero code asked for
};

}  // namespace desktop::app
