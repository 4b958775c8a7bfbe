// Pixel capture from an X display: shared-memory reads of the root window or of
// a window's off-screen pixmap (Composite), a damage watch that says a window
// has drawn something new (Damage), and the plain XGetImage path for servers
// or drawables where shared memory does not work. Pictures are packed BGRA rows
// (stride width * 4) with the alpha byte set to 255.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/core/error.hpp"
#include "common/x11/x11.hpp"

namespace common::x11 {

// The capture extensions of a display.
struct CaptureSupport {
  bool shm = false;
  bool composite = false;  // 0.2 or later (NameWindowPixmap)
  bool damage = false;
  // Window capture through Composite and Damage is possible.
  bool window_capture() const { return composite && damage; }
};
CaptureSupport capture_support(const Display& display);

// One shared-memory image, kept while the size and depth stay the same, so that
// a steady capture allocates nothing per frame.
class ShmReader {
public:
  explicit ShmReader(const Display& display);
  ShmReader(ShmReader&&) noexcept;
  ~ShmReader();

  // Reads width x height at (x, y) of `drawable` into `out` (resized to
  // width * height * 4). Fails when shared memory is missing or the read is refused.
  Result<void> read(WindowId drawable, std::int32_t x, std::int32_t y, std::uint32_t width,
                    std::uint32_t height, std::vector<std::uint8_t>& out);
  // The same read without a copy: a view of the shared image itself, valid until
  // the next read or the reader's end. The fourth byte of each pixel is whatever
  // the server leaves there (not an alpha value) for depth-24 drawables.
  Result<std::span<const std::uint8_t>> view(WindowId drawable, std::int32_t x, std::int32_t y,
                                             std::uint32_t width, std::uint32_t height);

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

// The same read through XGetImage (no shared memory).
Result<void> get_image(const Display& display, WindowId drawable, std::int32_t x, std::int32_t y,
                       std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& out);

// The child of the root that holds `window` (the window manager's frame for a
// managed client, else the window itself); none when the window is gone.
std::optional<WindowId> root_child_of(const Display& display, WindowId window);

// Where a window lies in root coordinates, borders excluded; none when gone or unmapped.
std::optional<Rect> window_rect(const Display& display, WindowId window);

// A client window's state as a capture sees it: shown by the window manager
// (WM_STATE Normal or Iconic, so not withdrawn) and minimised (WM_STATE Iconic
// or _NET_WM_STATE_HIDDEN).
struct ClientState {
  bool managed = false;
  bool iconic = false;
};
ClientState client_state(const Display& display, WindowId client);

// Asks a window to redraw itself: XClearArea of the whole window with exposures.
void request_redraw(const Display& display, WindowId window);

// A damage watch on one drawable (the root for the whole screen). Reads the
// display's event queue; several watches may share one connection (each one's
// damage is kept for it whichever reads the queue). Use a connection from one thread.
class DamageWatch {
public:
  static Result<DamageWatch> open(const Display& display, WindowId drawable);
  DamageWatch(DamageWatch&&) noexcept;
  ~DamageWatch();
  // Takes the damage reported since the last call; true when there was any.
  bool take();

  struct Impl;

private:
  explicit DamageWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A window kept off-screen by Composite (redirected automatically, so it still
// shows on screen) with a damage watch. The captured window is the child of the
// root that holds the client, so the frame and its decorations come along.
class WindowFeed {
public:
  static Result<WindowFeed> open(const Display& display, WindowId client);
  WindowFeed(WindowFeed&&) noexcept;
  ~WindowFeed();

  WindowId client() const;
  WindowId captured() const;
  // Takes the damage reported since the last call; true when there was any.
  bool take_damage();
  // Reads the window's current pixmap into `out`; `rect` is where it lies on the root.
  Result<void> read(std::vector<std::uint8_t>& out, Rect& rect);

  struct Impl;

private:
  explicit WindowFeed(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace common::x11
