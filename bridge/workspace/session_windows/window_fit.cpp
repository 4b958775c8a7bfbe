#include "bridge/workspace/session_windows/window_fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "bridge/formats/session.hpp"
#include "common/async/timer.hpp"
#include "common/x11/placement.hpp"
#include "common/x11/window_control.hpp"

namespace bridge::window_resize {
namespace {

common::Error error(std::string_view t) { return common::Error(std::string(t)); }

std::int32_t rounded_size(double v) {
  const double r = std::round(v);  // half away from zero
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return std::max<std::int32_t>(1, static_cast<std::int32_t>(std::max(r, 1.0)));
}

struct Size {
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};
Size size_of(const Rect& r) { return {r.right - r.left, r.bottom - r.top}; }

// The stream and sequence of a command that did not read: present only when
// the command reads once its width and height are replaced by valid ones.
std::optional<formats::Request> echo_of(const Value& command) {
  if (!command.is_object()) return std::nullopt;
  Value probe = command;
  probe["width"] = 1;
  probe["height"] = 1;
  auto read = formats::read_command(std::move(probe));
  if (!read.ok()) return std::nullopt;
  return *read;
}

}  // namespace

common::Result<WindowFrame> window_frame(session::windows::WindowSystem& system, std::uint64_t window) {
  auto described = system.with_display([&](common::x11::Display& d) { return d.describe(window); });
  if (!described) return error(session::windows::text::window_unchangeable);
  WindowFrame out{described->frame.value_or(described->geometry), described->geometry};
  if (out.frame.left >= out.frame.right || out.frame.top >= out.frame.bottom) return error(text::size_invalid);
  return out;
}

Placement fit_placement(const WindowFrame& m, const Rect& a, std::uint32_t width, std::uint32_t height) {
  const Size w = size_of(m.window), f = size_of(m.frame);
  const std::int32_t bw = w.width - f.width, bh = w.height - f.height;
  const std::int32_t aw = std::min((a.right - a.left) - bw, 3840);
  const std::int32_t ah = std::min((a.bottom - a.top) - bh, 2160);
  const double scale = std::min({static_cast<double>(aw) / width, static_cast<double>(ah) / height, 1.0});
  Placement p;
  p.width = rounded_size(width * scale);
  p.height = rounded_size(height * scale);
  p.outer_width = p.width + bw;
  p.outer_height = p.height + bh;
  p.x = std::clamp(m.window.left, a.left, std::max(a.left, a.right - p.outer_width));
  p.y = std::clamp(m.window.top, a.top, std::max(a.top, a.bottom - p.outer_height));
  return p;
}

common::async::awaitable<common::Result<formats::Resized>> fit_window(session::windows::WindowTarget& binding, const formats::Request& request,
                                                            std::string_view application_id, FitSettings settings) {
  namespace x = common::x11;
  if (auto checked = formats::check_request(request); !checked.ok()) co_return checked.error();
  if (application_id != binding.application_id || !(request.stream == binding.stream))
    co_return error(text::stream_changed);
  if (request.sequence <= binding.last_sequence) co_return error(text::request_stale);
  binding.last_sequence = request.sequence;  // used up even when a later step fails

  const session::windows::WindowMarker& marker = binding.marker;
  session::windows::WindowSystem& system = marker.system();
  const std::uint64_t window = marker.window();
  auto recheck = [&] { return session::windows::check_window_target(marker); };

  if (auto r = recheck(); !r.ok()) co_return r.error();
  const auto described = system.with_display([&](x::Display& d) { return d.describe(window); });
  if (!described || !described->viewable || described->wm_state == x::WmState::Iconic || described->state_hidden)
    co_return error(text::minimised);
  if (system.with_display([&](x::Display& d) { return x::is_fixed_size(d, window); }))
    co_return error(text::fixed_size);

  auto maximised = [&] { return system.with_display([&](x::Display& d) { return x::is_maximised(d, window); }); };
  if (maximised()) {
    system.with_display([&](x::Display& d) { x::unmaximise(d, window); });
    for (int i = 0; i < settings.restore_polls; ++i) {
      if (!maximised()) break;
      co_await common::async::sleep(settings.poll);
      if (auto r = recheck(); !r.ok()) co_return r.error();
    }
  }

  if (auto r = recheck(); !r.ok()) co_return r.error();
  auto measured = window_frame(system, window);
  if (!measured.ok()) co_return measured.error();
  const Size before = size_of(measured->frame);
  if (maximised()) co_return error(text::still_maximised);

  const Rect area = system.with_display([&](x::Display& d) { return x::work_area(d); });
  const Placement p = fit_placement(*measured, area, request.width, request.height);
  system.with_display([&](x::Display& d) {
    x::move_resize(d, window, p.x, p.y, static_cast<std::uint32_t>(p.width), static_cast<std::uint32_t>(p.height));
  });
  const Size expected{p.width, p.height};

  std::optional<Size> previous;
  for (int poll = 0; poll < settings.settle_polls; ++poll) {
    co_await common::async::sleep(settings.poll);
    if (auto r = recheck(); !r.ok()) co_return r.error();
    auto now = window_frame(system, window);
    if (!now.ok()) co_return now.error();
    const Size s = size_of(now->frame);
    if (previous && s == *previous && (!(s == before) || s == expected || poll == settings.settle_polls - 1))
      co_return formats::Resized{static_cast<std::uint32_t>(s.width), static_cast<std::uint32_t>(s.height)};
    previous = s;
  }
  co_return error(text::still_changing);
}

common::async::awaitable<Value> handle_resize_command(const Value& command, std::string_view application_id,
                                                      std::optional<session::windows::WindowTarget>& binding,
                                                      FitSettings settings) {
  auto request = formats::read_command(command);
  // Answered at once: the device-command request waiting for this stream's
  // answer completes, and the stream's next input is served.
  if (!request.ok()) {
    // A command whose stream and sequence read (only its size is wrong) gets the
    // failed "window-resized" the viewer matches by sequence; one that names no
    // readable stream gets the reader's reason as an "error".
    if (auto echo = echo_of(command)) co_return formats::window_resized(*echo, formats::Failed{request.error().message()});
    co_return session::formats::error_message(request.error().message());
  }
  formats::ResizeResult result = formats::Failed{std::string(text::not_bound)};
  if (binding) {
    auto fitted = co_await fit_window(*binding, *request, application_id, settings);
    if (fitted.ok())
      result = *fitted;
    else
      result = formats::Failed{fitted.error().message()};
  }
  co_return formats::window_resized(*request, result);
}

}  // namespace bridge::window_resize
