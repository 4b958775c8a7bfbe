#include "media/media_controller.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace media {

VideoCodec codec_from_byte(std::uint8_t value) {
  switch (value) {
    case 1: return VideoCodec::Vp9;
    case 2: return VideoCodec::Av1;
    default: return VideoCodec::H264;
  }
}

MonoClock default_mono_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

WallClockMs default_wall_clock() {
  return []() -> std::optional<std::uint64_t> {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return std::nullopt;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    return static_cast<std::uint64_t>(secs.count()) * 1000 +
           static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
  };
}

// ---- activity lease ----

ActivityLease::ActivityLease(bool enforced, std::uint64_t ttl_ms, WallClockMs clock)
    : clock_(std::move(clock)), ttl_ms_(ttl_ms), expires_at_ms_(0), active_(true),
      enforced_(enforced) {
  expires_at_ms_.store(expiry_from_now());
}

std::uint64_t ActivityLease::expiry_from_now() const {
  const auto now = clock_();
  if (!now) return 0;
  const std::uint64_t ttl = ttl_ms_.load();
  return *now > std::numeric_limits<std::uint64_t>::max() - ttl
             ? std::numeric_limits<std::uint64_t>::max()
             : *now + ttl;
}

bool ActivityLease::is_active() const {
  if (!enforced_.load()) return true;
  if (!active_.load()) return false;
  const auto now = clock_();
  if (!now) return true;
  return *now <= expires_at_ms_.load();
}

void ActivityLease::touch() {
  active_.store(true);
  expires_at_ms_.store(expiry_from_now());
}

bool ActivityLease::set_controller_state(bool visible, bool video) {
  if (!visible) {
    active_.store(false);
    expires_at_ms_.store(0);
    return false;
  }
  active_.store(video);
  if (video) {
    expires_at_ms_.store(expiry_from_now());
    return true;
  }
  expires_at_ms_.store(0);
  return false;
}

// ---- rate adaptation ----

void AdaptiveRateState::reset(MonoTime now) {
  remb_cap_bps.reset();
  updated_at = now;
  bitrate_scale = 1.0;
  framerate_scale = 1.0;
}

namespace {

// Rounds half away from zero and saturates into the unsigned 64-bit range.
std::uint64_t round_to_u64(double v) {
  const double r = std::round(v);
  if (!(r > 0.0)) return 0;
  if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

std::uint32_t round_to_u32(double v) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(round_to_u64(v), std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

void apply_network_feedback(AdaptiveRateState& state, double loss_fraction,
                            std::optional<std::uint32_t> rtt_ms,
                            std::optional<std::uint32_t> remb_bps, MonoTime now) {
  const double loss = std::isnan(loss_fraction) ? 0.0 : std::clamp(loss_fraction, 0.0, 1.0);
  const std::uint32_t rtt = rtt_ms.value_or(0);
  const bool good = loss <= 0.01 && rtt < 100;

  if (remb_bps) {
    if (*remb_bps >= 200'000) state.remb_cap_bps = *remb_bps;
  } else if (good && state.remb_cap_bps) {
    const std::uint64_t next = round_to_u64(static_cast<double>(*state.remb_cap_bps) * 1.1 + 150'000.0);
    if (next >= 25'000'000)
      state.remb_cap_bps.reset();
    else
      state.remb_cap_bps = static_cast<std::uint32_t>(next);
  }

  if (loss > 0.08 || rtt > 260) {
    state.bitrate_scale = std::max(state.bitrate_scale * 0.75, 0.15);
    state.framerate_scale = std::max(state.framerate_scale * 0.8, 0.25);
  } else if (loss > 0.02 || rtt > 150) {
    state.bitrate_scale = std::max(state.bitrate_scale * 0.9, 0.25);
    state.framerate_scale = std::max(state.framerate_scale * 0.9, 0.5);
  } else if (good) {
    state.bitrate_scale = std::min(state.bitrate_scale + 0.05, 1.0);
    state.framerate_scale = std::min(state.framerate_scale + 0.1, 1.0);
  }
  state.updated_at = now;
}

StreamProfile adapted_settings(const StreamProfile& profile, const AdaptiveRateState& state) {
  StreamProfile out = profile;
  const std::uint32_t base = profile_bitrate_bps(profile);
  std::uint32_t target = std::clamp<std::uint32_t>(
      round_to_u32(state.bitrate_scale * static_cast<double>(base)), 300'000, 25'000'000);
  if (state.remb_cap_bps)
    target = std::min({target, std::max<std::uint32_t>(*state.remb_cap_bps, 300'000), base});
  out.max_bitrate = std::max(static_cast<double>(target) / 1000.0, 300.0);

  const std::uint32_t base_fps = profile_framerate(profile);
  const std::uint32_t floor_fps = std::min<std::uint32_t>(base_fps, 15);
  out.max_framerate = std::clamp(
      round_to_u32(static_cast<double>(base_fps) * state.framerate_scale), floor_fps, base_fps);
  return out;
}

// ---- controller ----

namespace {

// Everything a controller's copies share, read and written under its one lock.
struct Record {
  std::optional<VideoTarget> capture_target;
  StreamProfile profile;
  AdaptiveRateState adaptive;
  bool keyframe_requested = true;
  bool keyframe_pending = false;
  std::optional<MonoTime> last_keyframe_at;
  std::uint8_t codec = 0;
};

std::chrono::milliseconds min_interval(const Record& r) {
  return std::chrono::milliseconds(r.adaptive.bitrate_scale < 0.85 ? 900 : 300);
}

void mark_forced(Record& r, MonoTime now) {
  r.last_keyframe_at = now;
  r.keyframe_pending = false;
  r.keyframe_requested = true;
}

// True when less than `interval` has passed since the last keyframe.
bool too_soon(const Record& r, MonoTime now, std::chrono::milliseconds interval) {
  const auto& last = r.last_keyframe_at;
  if (!last) return false;
  const auto elapsed = now > *last ? now - *last : MonoTime::duration::zero();
  return elapsed < interval;
}

}  // namespace

struct MediaController::State {
  MonoClock clock;
  std::shared_ptr<ActivityLease> lease;  // set once, at construction
  mutable std::mutex mu;
  Record r;
};

MediaController::MediaController(StreamProfile profile, std::shared_ptr<ActivityLease> lease,
                                 MonoClock clock)
    : state_(std::make_shared<State>()) {
  state_->clock = std::move(clock);
  state_->lease = std::move(lease);
  state_->r.profile = std::move(profile);
  state_->r.adaptive.updated_at = state_->clock();
}

void MediaController::set_capture_target(VideoTarget target) {
  {
    std::lock_guard lock(state_->mu);
    state_->r.capture_target = std::move(target);
    mark_forced(state_->r, state_->clock());
  }
  if (state_->lease) state_->lease->touch();
}

void MediaController::clear_capture_target() {
  std::lock_guard lock(state_->mu);
  state_->r.capture_target.reset();
}

std::optional<VideoTarget> MediaController::capture_target() const {
  std::lock_guard lock(state_->mu);
  return state_->r.capture_target;
}

void MediaController::set_codec(std::uint8_t codec) {
  std::lock_guard lock(state_->mu);
  if (state_->r.codec == codec) return;
  state_->r.codec = codec;
  mark_forced(state_->r, state_->clock());
}

VideoCodec MediaController::codec() const { return codec_from_byte(codec_byte()); }

std::uint8_t MediaController::codec_byte() const {
  std::lock_guard lock(state_->mu);
  return state_->r.codec;
}

std::chrono::milliseconds MediaController::keyframe_min_interval() const {
  std::lock_guard lock(state_->mu);
  return min_interval(state_->r);
}

void MediaController::request_keyframe() {
  std::lock_guard lock(state_->mu);
  Record& r = state_->r;
  if (r.keyframe_requested) return;
  const auto interval = min_interval(r);
  const MonoTime now = state_->clock();
  if (too_soon(r, now, interval)) {
    r.keyframe_pending = true;
    return;
  }
  mark_forced(r, now);
}

void MediaController::force_keyframe() {
  std::lock_guard lock(state_->mu);
  mark_forced(state_->r, state_->clock());
}

bool MediaController::take_keyframe_request() {
  std::lock_guard lock(state_->mu);
  Record& r = state_->r;
  if (r.keyframe_requested) {
    r.keyframe_requested = false;
    r.keyframe_pending = false;
    r.last_keyframe_at = state_->clock();
    return true;
  }
  if (!r.keyframe_pending) return false;
  const auto interval = min_interval(r);
  const MonoTime now = state_->clock();
  if (too_soon(r, now, interval)) return false;
  r.last_keyframe_at = now;
  r.keyframe_pending = false;
  return true;
}

void MediaController::finish_encoded_frame(bool forced, bool keyframe, bool empty) {
  std::lock_guard lock(state_->mu);
  Record& r = state_->r;
  if (empty) {
    if (forced) r.keyframe_requested = true;
    return;
  }
  if (keyframe && !forced) {
    r.keyframe_pending = false;
    r.last_keyframe_at = state_->clock();
  }
}

void MediaController::update_network_feedback(double loss_fraction,
                                              std::optional<std::uint32_t> rtt_ms,
                                              std::optional<std::uint32_t> remb_bps) {
  std::lock_guard lock(state_->mu);
  apply_network_feedback(state_->r.adaptive, loss_fraction, rtt_ms, remb_bps, state_->clock());
}

namespace {

// A profile change: a new resolution asks for a keyframe, any change restarts the adaptation.
template <class Edit>
void edit_profile(Record& r, const MonoClock& clock, Edit edit) {
  const StreamProfile before = r.profile;
  edit(r.profile);
  if (std::abs(r.profile.resolution - before.resolution) > 2.220446049250313e-16) mark_forced(r, clock());
  if (!same_profile(r.profile, before)) r.adaptive.reset(clock());
}

}  // namespace

void MediaController::set_max_bitrate(double value) {
  std::lock_guard lock(state_->mu);
  edit_profile(state_->r, state_->clock, [&](StreamProfile& p) { p.max_bitrate = value; });
}

void MediaController::set_max_framerate(std::uint32_t value) {
  std::lock_guard lock(state_->mu);
  edit_profile(state_->r, state_->clock, [&](StreamProfile& p) { p.max_framerate = value; });
}

void MediaController::set_resolution_ratio(double value) {
  std::lock_guard lock(state_->mu);
  edit_profile(state_->r, state_->clock, [&](StreamProfile& p) { p.resolution = value; });
}

bool MediaController::keyframe_requested() const {
  std::lock_guard lock(state_->mu);
  return state_->r.keyframe_requested;
}

bool MediaController::keyframe_pending() const {
  std::lock_guard lock(state_->mu);
  return state_->r.keyframe_pending;
}

StreamProfile MediaController::profile() const {
  std::lock_guard lock(state_->mu);
  return state_->r.profile;
}

AdaptiveRateState MediaController::adaptive() const {
  std::lock_guard lock(state_->mu);
  return state_->r.adaptive;
}

const std::shared_ptr<ActivityLease>& MediaController::lease() const { return state_->lease; }

StreamProfile capture_settings(const MediaController& controller) {
  std::lock_guard lock(controller.state_->mu);
  return adapted_settings(controller.state_->r.profile, controller.state_->r.adaptive);
}

void request_stop(std::atomic<bool>& stop_flag) { stop_flag.store(true); }

}  // namespace media
