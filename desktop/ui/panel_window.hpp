// The panel window "main": a frameless, always-on-top GTK window without a
// taskbar button, holding a web view that shows the stored panel page from our
// own URI scheme. The page reaches the shell only through its invoke function,
// and only for the shell's thirteen commands. Everything here runs on the GTK
// main loop's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/error.hpp"
#include "common/json/value.hpp"
#include "desktop/ui/placement.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkPixbuf GdkPixbuf;

namespace desktop::ui {

inline constexpr std::string_view kScheme = "orvella";
inline constexpr std::string_view kPageUri = "orvella://localhost/index.html";
// The origin named in the policy's connect-src for the command channel.
inline constexpr std::string_view kIpcOrigin = "http://ipc.localhost";
inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kTitle = "Orvella";

// Whether `command` is one of the shell's own thirteen commands.
bool is_shell_command(std::string_view command);

enum class CallCheck { allowed, unknown_command, foreign_page };

// The decision for one page call: the window's label, the address of the page
// that made it and the command's name.
CallCheck check_call(std::string_view window_label, std::string_view page_uri, std::string_view command);

// Whether the web view may go to `uri` (only addresses of our scheme).
bool navigation_allowed(std::string_view uri);

// Replies once, from any thread; text is the command's JSON reply.
using CommandReply = std::function<void(common::Result<std::string>)>;
using CommandHandler = std::function<void(std::string command, common::json::Value args, CommandReply reply)>;
// Runs a function on the GTK main loop (posted, never run in the caller).
using Post = std::function<void(std::function<void()>)>;

// A monitor as the window system reports it, in physical pixels.
struct MonitorInfo {
  WorkArea work_area;
  double scale = 1.0;
};

class PanelWindow {
public:
  ~PanelWindow();
  PanelWindow(const PanelWindow&) = delete;
  PanelWindow& operator=(const PanelWindow&) = delete;

  // Builds the hidden window and loads the page into it.
  static common::Result<std::unique_ptr<PanelWindow>> create(CommandHandler handler, Post post,
                                                             std::chrono::milliseconds hide_delay =
                                                                 std::chrono::milliseconds(kHideDelayMs));

  // Shows the panel and gives it the keyboard focus.
  void show();
  void hide();
  bool visible() const;
  bool has_focus() const;
  // Readable from any thread.
  bool visible_any_thread() const noexcept { return visible_.load(); }
  bool always_on_top_any_thread() const noexcept { return keep_above_.load(); }

  // Sizes and moves the panel next to the physical screen point (x, y); a point
  // on no monitor leaves it as it is.
  void place(double x, double y);
  // The bottom-right pixel of the work area of the monitor the window is on.
  std::optional<std::pair<double, double>> work_area_corner();

  // A left click on the tray icon at (x, y): hides a visible panel, else places
  // and shows it.
  void tray_click(double x, double y);

  // The counter a delayed hide compares against.
  std::uint64_t panel_events() const noexcept { return panel_events_.load(); }

  GtkWidget* window() const noexcept { return window_; }
  GtkWidget* web_view() const noexcept { return web_view_; }

private:
  PanelWindow() = default;
  struct Glue;
  void focus_lost();

  GtkWidget* window_ = nullptr;
  GtkWidget* web_view_ = nullptr;
  CommandHandler handler_;
  Post post_;
  std::chrono::milliseconds hide_delay_{kHideDelayMs};
  std::atomic<std::uint64_t> panel_events_{0};
  std::atomic<bool> visible_{false};
  std::atomic<bool> keep_above_{false};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The program icon, 256 x 256 RGBA, made from the stored mark (the caller owns
// it); nothing when the mark cannot be decoded.
GdkPixbuf* program_icon();

// The monitor holding the physical point (x, y), if any.
std::optional<MonitorInfo> monitor_at(double x, double y);

}  // namespace desktop::ui
