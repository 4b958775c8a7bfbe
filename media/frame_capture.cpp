#include "media/frame_capture.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "media/capture_loop.hpp"

namespace media {
namespace {

constexpr std::string_view kCaptureTarget = "tandry_media::capture";

std::uint32_t to_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

bool empty(const Rect& r) { return r.right <= r.left || r.bottom <= r.top; }

std::string describe(const VideoTarget& t) {
  return t.is_screen ? std::string("screen") : "window " + std::to_string(t.window);
}

}  // namespace

EncodeSize fit_capture_size(const StreamProfile& profile, std::uint32_t width, std::uint32_t height) {
  return fit_capture_size(profile.resolution, width, height);
}

EncodeSize fit_capture_size(double resolution, std::uint32_t width, std::uint32_t height) {
  // fmax/fmin ignore a NaN operand, so a NaN resolution ends at a clamp bound.
  const double h = std::fmax(static_cast<double>(height), 64.0);
  const double w = std::fmax(static_cast<double>(width), 64.0);
  const double r = resolution;
  double t = r > 2 ? r : std::fmin(1.0, std::fmax(0.25, r)) * h;
  t = std::fmin(2160.0, std::fmax(360.0, t));
  const double budget = std::fmin(std::fmax(w / h, 16.0 / 9.0) * t, 3840.0);
  double s = std::fmin(budget / w, t / h);
  s = std::fmin(s, 1.0);
  auto side = [](double v) {
    std::uint32_t n = to_u32(std::round(v)) & ~1u;
    return n < 64 ? 64u : n;
  };
  return {side(w * s), side(h * s)};
}

bool is_black(std::span<const std::uint8_t> pixels) {
  if (pixels.size() < 4) return true;
  const std::size_t count = pixels.size() / 4;
  for (const std::size_t divisor : {std::size_t{2048}, std::size_t{16384}}) {
    const std::size_t step = std::max<std::size_t>(pixels.size() / divisor, 1);
    for (std::size_t i = 0; i < count; i += step) {
      const std::uint8_t* p = pixels.data() + i * 4;
      if (p[0] || p[1] || p[2]) return false;
    }
  }
  return true;
}

void composite_popup(const Rect& owner, const Rect& popup, std::span<std::uint8_t> frame,
                     std::uint32_t fw, std::uint32_t fh, std::span<const std::uint8_t> source,
                     std::uint32_t sw, std::uint32_t sh) {
  if (fw == 0 || fh == 0 || sw == 0 || sh == 0 || empty(owner) || empty(popup)) return;
  if (frame.size() < std::size_t{fw} * fh * 4 || source.size() < std::size_t{sw} * sh * 4) return;
  const std::int64_t ix0 = std::max(popup.left, owner.left), ix1 = std::min(owner.right, popup.right);
  const std::int64_t iy0 = std::max(popup.top, owner.top), iy1 = std::min(owner.bottom, popup.bottom);
  if (ix0 >= ix1 || iy0 >= iy1) return;
  const std::int64_t ow = owner.right - owner.left, oh = owner.bottom - owner.top;
  const std::int64_t pw = popup.right - popup.left, ph = popup.bottom - popup.top;
  const std::int64_t x0 = (ix0 - owner.left) * fw / ow, x1 = (ix1 - owner.left) * fw / ow;
  const std::int64_t y0 = (iy0 - owner.top) * fh / oh, y1 = (iy1 - owner.top) * fh / oh;
  if (x0 >= x1 || y0 >= y1) return;
  for (std::int64_t y = y0; y < y1; ++y) {
    std::int64_t sy = std::int64_t{sh} * (owner.top - popup.top + oh * y / fh) / ph;
    sy = std::clamp<std::int64_t>(sy, 0, std::int64_t{sh} - 1);
    for (std::int64_t x = x0; x < x1; ++x) {
      std::int64_t sx = std::int64_t{sw} * (owner.left - popup.left + x * ow / fw) / pw;
      sx = std::clamp<std::int64_t>(sx, 0, std::int64_t{sw} - 1);
      const std::uint8_t* s = source.data() + (static_cast<std::size_t>(sy) * sw + static_cast<std::size_t>(sx)) * 4;
      const std::uint32_t k = s[3];
      if (k == 0) continue;
      std::uint8_t* d = frame.data() + (static_cast<std::size_t>(y) * fw + static_cast<std::size_t>(x)) * 4;
      for (int c = 0; c < 3; ++c)
        d[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (d[c] * (255 - k) + 127) / 255 + s[c]));
      d[3] = 255;
    }
  }
}

void mask_outside_frame(std::span<std::uint8_t> pixels, const Rect& window, const Rect& visible) {
  if (pixels.size() < 4) return;
  const std::int64_t width = window.right - window.left;
  if (width <= 0) return;
  const std::size_t count = pixels.size() / 4;
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t x = window.left + static_cast<std::int64_t>(i) % width;
    const std::int64_t y = window.top + static_cast<std::int64_t>(i) / width;
    const bool inside = visible.left <= x && x < visible.right && visible.top <= y && y < visible.bottom;
    pixels[i * 4 + 3] = inside ? 255 : 0;
  }
}

bool crop_to_visible(std::vector<std::uint8_t>& pixels, std::uint32_t& width, std::uint32_t& height,
                     const Rect& captured, const Rect& visible) {
  const std::int64_t x = captured.left, y = captured.top;
  if (!(visible.bottom - y <= height && visible.right - x <= width && visible.bottom > visible.top &&
        visible.right > visible.left && visible.left >= x && visible.top >= y))
    return false;
  if (pixels.size() < std::size_t{width} * height * 4) return false;
  const auto nw = static_cast<std::uint32_t>(visible.right - visible.left);
  const auto nh = static_cast<std::uint32_t>(visible.bottom - visible.top);
  for (std::uint32_t r = 0; r < nh; ++r) {
    const std::size_t from = ((static_cast<std::size_t>(visible.top - y) + r) * width +
                              static_cast<std::size_t>(visible.left - x)) * 4;
    std::memmove(pixels.data() + std::size_t{r} * nw * 4, pixels.data() + from, std::size_t{nw} * 4);
  }
  pixels.resize(std::size_t{nw} * nh * 4);
  width = nw;
  height = nh;
  return true;
}

// ---- the capture state machine ----

FrameCapture::FrameCapture(std::unique_ptr<CaptureBackend> backend) : backend_(std::move(backend)) {}

std::uint64_t FrameCapture::next_identity() {
  ++identity_counter_;
  if (identity_counter_ == 0) identity_counter_ = 1;
  return identity_counter_;
}

std::size_t FrameCapture::popup_sessions() const {
  return static_cast<std::size_t>(
      std::count_if(popups_.begin(), popups_.end(), [](const auto& e) { return e.second.session != nullptr; }));
}

void FrameCapture::close_sessions() {
  // Pop-ups first, then the target's own session.
  popups_.clear();
  session_output_ = {};
  session_.reset();
  session_target_.reset();
  session_has_frame_ = false;
  black_frames_ = 0;
}

void FrameCapture::draw_one_popup(const PopupWindow& popup, const Rect& owner, std::vector<std::uint8_t>& frame,
                                  std::uint32_t width, std::uint32_t height) {
  const auto pw = static_cast<std::uint32_t>(popup.rect.right - popup.rect.left);
  const auto ph = static_cast<std::uint32_t>(popup.rect.bottom - popup.rect.top);
  if (empty(popup.rect) || std::uint64_t{pw} * ph > 0x1000000) return;
  if (!backend_->read_popup(popup, popup_pixels_)) return;
  if (popup_pixels_.size() < std::size_t{pw} * ph * 4) return;
  composite_popup(owner, popup.rect, frame, width, height, popup_pixels_, pw, ph);
}

void FrameCapture::draw_popups(std::vector<PopupWindow> list, const Rect& owner,
                               std::vector<std::uint8_t>& frame, std::uint32_t width,
                               std::uint32_t height) {
  if (list.size() > kMaxPopups) list.resize(kMaxPopups);
  // Bottom-up, so the top of the stacking order is drawn last.
  for (auto it = list.rbegin(); it != list.rend(); ++it) draw_one_popup(*it, owner, frame, width, height);
}

void FrameCapture::draw_popup_sessions(const VideoTarget& target, std::vector<PopupWindow> list,
                                       const Rect& owner, std::vector<std::uint8_t>& frame,
                                       std::uint32_t width, std::uint32_t height) {
  if (list.size() > kMaxPopups) list.resize(kMaxPopups);
  // Pop-ups that closed lose their sessions.
  for (auto it = popups_.begin(); it != popups_.end();) {
    const bool listed = std::any_of(list.begin(), list.end(), [&](const PopupWindow& p) { return p.id == it->first; });
    it = listed ? std::next(it) : popups_.erase(it);
  }
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    auto found = popups_.find(it->id);
    if (found == popups_.end()) {
      PopupEntry entry;
      auto started = backend_->start_popup_session(target, *it);
      if (started) {
        entry.session = std::move(*started);
      } else {
        log_line(LogLevel::Warn,
                 "Capture session unavailable for owned pop-up " + std::to_string(it->id) + " of " +
                     describe(target) + ", reading it with plain image reads: " + started.error().message(),
                 kCaptureTarget);
      }
      found = popups_.emplace(it->id, std::move(entry)).first;
    }
    PopupEntry& entry = found->second;
    if (!entry.session) {
      draw_one_popup(*it, owner, frame, width, height);
      continue;
    }
    // Never waits: a pop-up without a picture yet is drawn from a later frame on.
    std::span<const std::uint8_t> view;
    std::uint32_t w = entry.width, h = entry.height;
    auto read = entry.session->read(std::chrono::milliseconds(0), view, w, h);
    if (!read) continue;
    if (*read == SessionRead::NewFrame) {
      if (w == 0 || h == 0 || view.size() != std::size_t{w} * h * 4) continue;
      entry.pixels = view;
      entry.width = w;
      entry.height = h;
      entry.has_frame = true;
    }
    if (!entry.has_frame) continue;
    const Rect rect = entry.session->placement().value_or(it->rect);
    composite_popup(owner, rect, frame, width, height, entry.pixels, entry.width, entry.height);
  }
}

common::Result<CapturedFrame> FrameCapture::fallback(const VideoTarget& target,
                                                     const StreamProfile& profile) {
  std::uint32_t w = 0, h = 0;
  Rect where;
  if (auto ok = backend_->fallback_capture(target, fallback_work_, w, h, where); !ok) return ok.error();
  if (w == 0 || h == 0 || fallback_work_.size() != std::size_t{w} * h * 4)
    return common::Error("the fallback capture gave a picture of the wrong size");
  if (!target.is_screen) draw_popups(backend_->popups(target, where), where, fallback_work_, w, h);
  const EncodeSize encode = fit_capture_size(profile, w, h);
  const bool same = fallback_identity_ != 0 && fallback_last_.size() == fallback_work_.size() &&
                    encode == fallback_encode_ && w == fallback_width_ && fallback_last_ == fallback_work_;
  if (!same) {
    fallback_last_.swap(fallback_work_);
    fallback_encode_ = encode;
    fallback_width_ = w;
    fallback_height_ = h;
    fallback_identity_ = next_identity();
  }
  return CapturedFrame{fallback_last_, fallback_identity_, fallback_width_, fallback_height_,
                       fallback_encode_.width, fallback_encode_.height};
}

common::Result<CapturedFrame> FrameCapture::capture(const VideoTarget& target,
                                                    const StreamProfile& profile) {
  if (!target.is_screen && target.window != 0 && !target.keep_window_state) backend_->prepare_window(target);
  const bool unchanged = session_ ? *session_target_ == target : failed_target_ == target;
  if (!unchanged) {
    close_sessions();
    auto started = backend_->start_session(target);
    if (started) {
      log_line(LogLevel::Info, "Started capture session for " + describe(target), kCaptureTarget);
      failed_target_.reset();
      session_ = std::move(*started);
      session_target_ = target;
    } else {
      log_line(LogLevel::Warn,
               "Capture session unavailable for " + describe(target) +
                   ", falling back to plain image reads: " + started.error().message(),
               kCaptureTarget);
      failed_target_ = target;
    }
  }
  if (!session_) {
    popups_.clear();
    return fallback(target, profile);
  }

  std::uint32_t w = session_width_, h = session_height_;
  const auto wait = session_has_frame_ ? std::chrono::milliseconds(0) : kFirstFrameWait;
  auto read = session_->read(wait, session_output_, w, h);
  std::optional<std::string> failure;
  bool fresh = false;
  if (!read) {
    failure = read.error().message();
  } else if (*read == SessionRead::NewFrame) {
    if (session_output_.size() != std::size_t{w} * h * 4 || w == 0 || h == 0) {
      failure = "the capture session gave a picture of the wrong size";
    } else if (!target.is_screen && is_black(session_output_)) {
      if (black_frames_ < std::numeric_limits<std::uint32_t>::max()) ++black_frames_;
      session_->request_redraw();
      failure = "the window's picture is black";
    } else {
      black_frames_ = 0;
      session_has_frame_ = true;
      session_width_ = w;
      session_height_ = h;
      session_encode_ = fit_capture_size(profile, w, h);
      session_identity_ = next_identity();
      fresh = true;
    }
  } else if (!session_has_frame_ || session_output_.empty()) {
    failure = "the first frame is not ready yet";
  } else {
    const EncodeSize encode = fit_capture_size(profile, session_width_, session_height_);
    if (encode != session_encode_) {
      session_encode_ = encode;
      session_identity_ = next_identity();
      fresh = true;
    }
  }
  if (failure) {
    log_line(LogLevel::Debug, "Capture session read failed: " + *failure, kCaptureTarget);
    if (black_frames_ > 2) {
      failed_target_ = target;
      close_sessions();
    } else if (black_frames_ == 0) {
      close_sessions();
    }
    popups_.clear();
    return fallback(target, profile);
  }
  if (target.is_screen)
    return CapturedFrame{session_output_, session_identity_, session_width_, session_height_,
                         session_encode_.width, session_encode_.height};

  // A window: pop-ups go into a copy, compared with the last frame so that a
  // still window keeps its identity.
  const auto owner = backend_->owner_rect(target);
  std::vector<PopupWindow> list;
  if (owner) list = backend_->popups(target, *owner);
  else popups_.clear();
  if (!fresh && window_identity_ != 0 && list.empty() && !last_had_popups_) {
    popups_.clear();
    return CapturedFrame{window_last_, window_identity_, session_width_, session_height_,
                         window_encode_.width, window_encode_.height};
  }
  window_work_.assign(session_output_.begin(), session_output_.end());
  last_had_popups_ = !list.empty();
  if (owner) draw_popup_sessions(target, std::move(list), *owner, window_work_, session_width_, session_height_);
  const bool same = window_identity_ != 0 && window_work_.size() == window_last_.size() &&
                    session_encode_ == window_encode_ && window_work_ == window_last_;
  if (!same) {
    window_last_.swap(window_work_);
    window_encode_ = session_encode_;
    window_identity_ = next_identity();
  }
  return CapturedFrame{window_last_, window_identity_, session_width_, session_height_,
                       window_encode_.width, window_encode_.height};
}

}  // namespace media
