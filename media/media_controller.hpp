// The state a peer session shares with its capture thread: what to capture, how
// well to encode it (profile plus the rate adaptation driven by receiver
// feedback), keyframe requests, the negotiated codec and the activity lease.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "media/stream_settings.hpp"

namespace media {

enum class VideoCodec : std::uint8_t { H264 = 0, Vp9 = 1, Av1 = 2 };

// Any byte other than 1 and 2 counts as H.264.
VideoCodec codec_from_byte(std::uint8_t value);

using MonoTime = std::chrono::steady_clock::time_point;
using MonoClock = std::function<MonoTime()>;
// Wall-clock milliseconds since the Unix epoch; none when the clock is before the epoch.
using WallClockMs = std::function<std::optional<std::uint64_t>()>;

MonoClock default_mono_clock();
WallClockMs default_wall_clock();

// Pauses capture while the controller is not watching. Shared; all members atomic.
class ActivityLease {
public:
  ActivityLease(bool enforced, std::uint64_t ttl_ms, WallClockMs clock = default_wall_clock());

  bool is_active() const;
  void touch();
  // Applies the controller's visibility report; returns whether the lease is now running.
  bool set_controller_state(bool visible, bool video);

  bool enforced() const { return enforced_.load(); }
  std::uint64_t ttl_ms() const { return ttl_ms_.load(); }
  std::uint64_t expires_at_ms() const { return expires_at_ms_.load(); }

private:
  std::uint64_t expiry_from_now() const;

  WallClockMs clock_;
  std::atomic<std::uint64_t> ttl_ms_;
  std::atomic<std::uint64_t> expires_at_ms_;
  std::atomic<bool> active_;
  std::atomic<bool> enforced_;
};

struct AdaptiveRateState {
  std::optional<std::uint32_t> remb_cap_bps;
  MonoTime updated_at{};
  double bitrate_scale = 1.0;
  double framerate_scale = 1.0;

  void reset(MonoTime now);
};

// One rate-adaptation step for one feedback report.
void apply_network_feedback(AdaptiveRateState& state, double loss_fraction,
                            std::optional<std::uint32_t> rtt_ms,
                            std::optional<std::uint32_t> remb_bps, MonoTime now);

// The profile after adaptation: bitrate and frame rate scaled and capped.
StreamProfile adapted_settings(const StreamProfile& profile, const AdaptiveRateState& state);

// What to capture: the primary screen, or one top-level window by its X11 id.
struct VideoTarget {
  bool is_screen = true;
  // The client window (not the window manager's frame); 0 for the screen.
  std::uint64_t window = 0;
  // The window's process, when known; pop-ups of the same process are composited
  // into the window's frames. Without it the window's _NET_WM_PID is read.
  std::optional<std::uint32_t> pid;
  // The X display to capture from; empty means DISPLAY.
  std::string display;
  // Leave the window as it is: a minimised window is not restored and a window
  // that can be maximised is not maximised before capture.
  bool keep_window_state = false;

  static VideoTarget screen(std::string display = {}) {
    VideoTarget t;
    t.display = std::move(display);
    return t;
  }
  static VideoTarget of_window(std::uint64_t xid, std::optional<std::uint32_t> pid = {},
                               std::string display = {}) {
    VideoTarget t;
    t.is_screen = false;
    t.window = xid;
    t.pid = pid;
    t.display = std::move(display);
    return t;
  }
  friend bool operator==(const VideoTarget&, const VideoTarget&) = default;
};

// A cheap handle: copies share one state, a plain record behind one lock, so
// that every call sees and leaves it whole (the capture thread reads the
// profile and the rate adaptation of a frame in one step).
class MediaController {
public:
  MediaController(StreamProfile profile, std::shared_ptr<ActivityLease> lease,
                  MonoClock clock = default_mono_clock());

  // The capture target is owned by the platform layer; it is kept here unopened.
  void set_capture_target(VideoTarget target);
  void clear_capture_target();
  std::optional<VideoTarget> capture_target() const;

  void set_codec(std::uint8_t codec);
  VideoCodec codec() const;
  std::uint8_t codec_byte() const;

  void request_keyframe();
  void force_keyframe();
  std::chrono::milliseconds keyframe_min_interval() const;

  void update_network_feedback(double loss_fraction, std::optional<std::uint32_t> rtt_ms,
                               std::optional<std::uint32_t> remb_bps);

  void set_max_bitrate(double value);
  void set_max_framerate(std::uint32_t value);
  void set_resolution_ratio(double value);

  // Capture-thread side of the keyframe flags, once per captured frame.
  // Returns whether this frame is to be encoded as a forced keyframe.
  bool take_keyframe_request();
  // After encoding: `forced` as returned above, `keyframe` what the encoder produced,
  // `empty` when it returned no data.
  void finish_encoded_frame(bool forced, bool keyframe, bool empty);

  bool keyframe_requested() const;
  bool keyframe_pending() const;
  StreamProfile profile() const;
  AdaptiveRateState adaptive() const;
  const std::shared_ptr<ActivityLease>& lease() const;

private:
  friend StreamProfile capture_settings(const MediaController& controller);
  struct State;
  std::shared_ptr<State> state_;
};

// The profile the capture thread uses for its next frame.
StreamProfile capture_settings(const MediaController& controller);

// Asks the capture thread to end at the top of its next iteration.
void request_stop(std::atomic<bool>& stop_flag);

}  // namespace media
