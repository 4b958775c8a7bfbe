// One BGRA frame of the capture target per step: a capture session (shared
// memory of the root for the screen, Composite and Damage for a window) with a
// fallback capture when the session cannot start, is late with its first frame
// or keeps delivering black windows; owned pop-ups drawn into window frames;
// the encode size chosen from the stream profile.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/core/error.hpp"
#include "common/x11/x11.hpp"
#include "media/stream_settings.hpp"
#include "media/video_stream.hpp"

namespace media {

using common::x11::Rect;

struct EncodeSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const EncodeSize&, const EncodeSize&) = default;
};

// The encode size for a captured size: the profile's resolution as a target
// height (or a ratio of the source height), never enlarging, even, at least 64.
EncodeSize fit_capture_size(const StreamProfile& profile, std::uint32_t width, std::uint32_t height);
// The same rule for a bare resolution value (a target height above 2, else a ratio).
EncodeSize fit_capture_size(double resolution, std::uint32_t width, std::uint32_t height);

// Sampled test for an all-black picture (alpha not looked at); under 4 bytes is black.
bool is_black(std::span<const std::uint8_t> pixels);

// Draws a pop-up picture (sw x sh, alpha counted as premultiplied) into a frame
// that shows `owner` scaled to fw x fh, at the pop-up's place on the screen.
void composite_popup(const Rect& owner, const Rect& popup, std::span<std::uint8_t> frame,
                     std::uint32_t fw, std::uint32_t fh, std::span<const std::uint8_t> source,
                     std::uint32_t sw, std::uint32_t sh);

// Alpha 255 inside `visible`, 0 elsewhere, for a picture of `window`.
void mask_outside_frame(std::span<std::uint8_t> pixels, const Rect& window, const Rect& visible);

// Keeps only `visible` of a picture taken of `captured` when it lies inside;
// returns whether it cropped.
bool crop_to_visible(std::vector<std::uint8_t>& pixels, std::uint32_t& width,
                     std::uint32_t& height, const Rect& captured, const Rect& visible);

// One captured frame: a view into buffers of the FrameCapture (for the screen, of
// the session's shared image itself), valid until its next call. Window frames
// carry alpha 255; the fourth byte of screen frames is the server's padding.
struct CapturedFrame {
  std::span<const std::uint8_t> pixels;
  std::uint64_t identity = 0;
  std::uint32_t width = 0, height = 0;
  std::uint32_t encode_width = 0, encode_height = 0;
};

// What a session read produced.
enum class SessionRead { NewFrame, Unchanged };

// The preferred capture of one target (or of one owned pop-up).
class CaptureSession {
public:
  virtual ~CaptureSession() = default;
  // Reads the newest picture: NewFrame points `out` at it (a view into the
  // session's own buffer, valid until its next read or its end); Unchanged leaves
  // `out` alone. Before the first frame it waits at most `wait`. Errors are one-line texts.
  virtual common::Result<SessionRead> read(std::chrono::milliseconds wait,
                                           std::span<const std::uint8_t>& out, std::uint32_t& width,
                                           std::uint32_t& height) = 0;
  // Asks the window to draw itself again (after a black frame).
  virtual void request_redraw() {}
  // Where the captured window lay on the screen at the last read, when known.
  virtual std::optional<Rect> placement() const { return std::nullopt; }
};

struct PopupWindow {
  std::uint64_t id = 0;
  Rect rect;
};

// The X11 facts and reads a FrameCapture needs.
class CaptureBackend {
public:
  virtual ~CaptureBackend() = default;
  virtual common::Result<std::unique_ptr<CaptureSession>> start_session(const VideoTarget& target) = 0;
  // Before each capture of a window (not with keep_window_state): a minimised
  // window is restored, then one that can be maximised and is not, maximised.
  virtual void prepare_window(const VideoTarget& target) = 0;
  // A capture session of its own for one owned pop-up of the owner target.
  virtual common::Result<std::unique_ptr<CaptureSession>> start_popup_session(const VideoTarget& owner,
                                                                              const PopupWindow& popup) = 0;
  // The fallback capture: the screen, or the window's own picture with a copy of
  // the screen under it when that is black; cropped to the window's frame.
  virtual common::Result<void> fallback_capture(const VideoTarget& target,
                                                std::vector<std::uint8_t>& out,
                                                std::uint32_t& width, std::uint32_t& height,
                                                Rect& where) = 0;
  // Where the captured window lies on the screen; none when unreadable or empty.
  virtual std::optional<Rect> owner_rect(const VideoTarget& target) = 0;
  // Owned pop-ups overlapping `owner`, top of the stacking order first, at most 8.
  virtual std::vector<PopupWindow> popups(const VideoTarget& target, const Rect& owner) = 0;
  virtual common::Result<void> read_popup(const PopupWindow& popup, std::vector<std::uint8_t>& out) = 0;
};

// The X11 backend; the display is opened on first use.
std::unique_ptr<CaptureBackend> make_x11_backend();

// How long the first frame of a session is waited for.
inline constexpr std::chrono::milliseconds kFirstFrameWait{90};
inline constexpr std::size_t kMaxPopups = 8;

class FrameCapture {
public:
  explicit FrameCapture(std::unique_ptr<CaptureBackend> backend);

  common::Result<CapturedFrame> capture(const VideoTarget& target, const StreamProfile& profile);
  // Closes the session (inactive lease, no target); the fallback state stays.
  void close_sessions();

  bool has_session() const { return session_ != nullptr; }
  // Pop-ups known to the window session path, and how many of them have a session.
  std::size_t popup_entries() const { return popups_.size(); }
  std::size_t popup_sessions() const;
  // The target the session was given up for, when any.
  const std::optional<VideoTarget>& failed_target() const { return failed_target_; }
  std::uint32_t black_frames() const { return black_frames_; }

private:
  std::uint64_t next_identity();
  // Plain image reads of each pop-up (the fallback path).
  void draw_popups(std::vector<PopupWindow> list, const Rect& owner, std::vector<std::uint8_t>& frame,
                   std::uint32_t width, std::uint32_t height);
  // Each pop-up through a session of its own (the window session path).
  void draw_popup_sessions(const VideoTarget& target, std::vector<PopupWindow> list, const Rect& owner,
                           std::vector<std::uint8_t>& frame, std::uint32_t width, std::uint32_t height);
  void draw_one_popup(const PopupWindow& popup, const Rect& owner, std::vector<std::uint8_t>& frame,
                      std::uint32_t width, std::uint32_t height);
  common::Result<CapturedFrame> fallback(const VideoTarget& target, const StreamProfile& profile);

  std::unique_ptr<CaptureBackend> backend_;
  // One counter for every path, so a change of path always changes the identity.
  std::uint64_t identity_counter_ = 0;

  std::unique_ptr<CaptureSession> session_;
  std::optional<VideoTarget> session_target_;
  std::optional<VideoTarget> failed_target_;
  std::span<const std::uint8_t> session_output_;
  std::uint32_t session_width_ = 0, session_height_ = 0;
  EncodeSize session_encode_;
  std::uint64_t session_identity_ = 0;
  bool session_has_frame_ = false;
  std::uint32_t black_frames_ = 0;

  std::vector<std::uint8_t> window_last_, window_work_;
  std::uint64_t window_identity_ = 0;
  EncodeSize window_encode_;
  bool last_had_popups_ = false;

  std::vector<std::uint8_t> fallback_last_, fallback_work_;
  std::uint64_t fallback_identity_ = 0;
  EncodeSize fallback_encode_;
  std::uint32_t fallback_width_ = 0, fallback_height_ = 0;

  std::vector<std::uint8_t> popup_pixels_;

  // One owned pop-up seen on the window session path: its session (none when it
  // could not start, so it is read with plain image reads without another try)
  // and the last picture the session gave.
  struct PopupEntry {
    std::unique_ptr<CaptureSession> session;
    std::span<const std::uint8_t> pixels;
    std::uint32_t width = 0, height = 0;
    bool has_frame = false;
  };
  std::map<std::uint64_t, PopupEntry> popups_;
};

}  // namespace media
