// Fitting a bound window to the viewer's display area: the resize command of
// an application task, the fitting steps on the real window, and the
// "window-resized" reply.
//
// On X11 the window rectangle is the manager's frame (the client grown by
// _NET_FRAME_EXTENTS) and the visible rectangle is the client area, so the
// borders are the frame's decorations; the work area is _NET_WORKAREA.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "bridge/workspace/session_windows/window_binding.hpp"
#include "bridge/formats/window_resize.hpp"
#include "common/async/task.hpp"
#include "common/x11/x11.hpp"

namespace bridge::window_resize {

using common::json::Uuid;
using common::json::Value;

namespace text {
inline constexpr std::string_view not_bound = "当前画面不支持窗口自动适配。";
inline constexpr std::string_view stream_changed = "画面连接已变化，请重新打开应用。";
inline constexpr std::string_view request_stale = "尺寸请求已失效。";
inline constexpr std::string_view minimised = "窗口已最小化或隐藏，请恢复后重试。";
inline constexpr std::string_view fixed_size = "此应用窗口不支持调整大小。";
inline constexpr std::string_view still_maximised = "无法恢复最大化窗口，请在设备上恢复窗口后重试。";
inline constexpr std::string_view size_invalid = "窗口尺寸无效。";
inline constexpr std::string_view still_changing = "窗口尺寸仍在变化，请稍后重试适配。";
}  // namespace text

using common::x11::Rect;

// The window rectangle and the visible rectangle of a window.
struct WindowFrame {
  Rect window;
  Rect frame;
};
common::Result<WindowFrame> window_frame(session::windows::WindowSystem& system, std::uint64_t window);

// Where and how large the fitted window goes.
struct Placement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t outer_width = 0;   // with the borders
  std::int32_t outer_height = 0;
  std::int32_t width = 0;         // the visible size expected afterwards
  std::int32_t height = 0;
  friend bool operator==(const Placement&, const Placement&) = default;
};
// The fitting rule: the requested size scaled down (never up) to fit the work
// area without the borders (at most 3840 x 2160), kept in place unless it would
// leave the work area.
Placement fit_placement(const WindowFrame& measured, const Rect& work_area, std::uint32_t width,
                        std::uint32_t height);

// The waits of the fitting steps; tests shorten nothing, the defaults are the product's.
struct FitSettings {
  std::chrono::milliseconds poll = std::chrono::milliseconds(25);
  int restore_polls = 20;
  int settle_polls = 40;
};

// The fitting steps on binding `binding` for `request` of the task of `application_id`.
common::async::awaitable<common::Result<formats::Resized>> fit_window(session::windows::WindowTarget& binding, const formats::Request& request,
                                                            std::string_view application_id,
                                                            FitSettings settings = {});

// A "resize-window" command of an application task: the "window-resized"
// message, or, when it does not read as a request, the "error" message with
// the reader's text.
common::async::awaitable<Value> handle_resize_command(const Value& command, std::string_view application_id,
                                                      std::optional<session::windows::WindowTarget>& binding,
                                                      FitSettings settings = {});

}  // namespace bridge::window_resize
