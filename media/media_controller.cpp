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

struct MediaController::State {
  MonoClock clock;

  mutable std::mutex target_lock;
  std::optional<std::any> capture_target;

  mutable std::mutex profile_lock;
  StreamProfile profile;

  mutable std::mutex adaptive_lock;
  AdaptiveRateState adaptive;

  std::atomic<bool> keyframe_requested{true};
  std::atomic<bool> keyframe_pending{false};

  mutable std::mutex keyframe_lock;
  std::optional<MonoTime> last_keyframe_at;

  std::shared_ptr<ActivityLease> lease;
  std::atomic<std::uint8_t> codec{0};
};

MediaController::MediaController(StreamProfile profile, std::shared_ptr<ActivityLease> lease,
                                 MonoClock clock)
    : state_(std::make_shared<State>()) {
  state_->clock = std::move(clock);
  state_->profile = std::move(profile);
  state_->lease = std::move(lease);
  state_->adaptive.updated_at = state_->clock();
}

void MediaController::set_capture_target(std::any target) {
  {
    std::lock_guard lock(state_->target_lock);
    state_->capture_target = std::move(target);
  }
  force_keyframe();
  if (state_->lease) state_->lease->touch();
}

void MediaController::clear_capture_target() {
  std::lock_guard lock(state_->target_lock);
  state_->capture_target.reset();
}

std::optional<std::any> MediaController::capture_target() const {
  std::lock_guard lock(state_->target_lock);
  return state_->capture_target;
}

void MediaController::set_codec(std::uint8_t codec) {
  if (state_->codec.exchange(codec) != codec) force_keyframe();
}

VideoCodec MediaController::codec() const { return codec_from_byte(state_->codec.load()); }
std::uint8_t MediaController::codec_byte() const { return state_->codec.load(); }

std::chrono::milliseconds MediaController::keyframe_min_interval() const {
  std::lock_guard lock(state_->adaptive_lock);
  return std::chrono::milliseconds(state_->adaptive.bitrate_scale < 0.85 ? 900 : 300);
}

void MediaController::request_keyframe() {
  if (state_->keyframe_requested.load()) return;
  const auto interval = keyframe_min_interval();
  const MonoTime now = state_->clock();
  {
    std::lock_guard lock(state_->keyframe_lock);
    const auto& last = state_->last_keyframe_at;
    if (last) {
      const auto elapsed = now > *last ? now - *last : MonoTime::duration::zero();
      if (elapsed < interval) {
        state_->keyframe_pending.store(true);
        return;
      }
    }
    state_->last_keyframe_at = now;
  }
  state_->keyframe_pending.store(false);
  state_->keyframe_requested.store(true);
}

void MediaController::force_keyframe() {
  {
    std::lock_guard lock(state_->keyframe_lock);
    state_->last_keyframe_at = state_->clock();
  }
  state_->keyframe_pending.store(false);
  state_->keyframe_requested.store(true);
}

bool MediaController::take_keyframe_request() {
  if (state_->keyframe_requested.exchange(false)) {
    state_->keyframe_pending.store(false);
    std::lock_guard lock(state_->keyframe_lock);
    state_->last_keyframe_at = state_->clock();
    return true;
  }
  if (!state_->keyframe_pending.load()) return false;
  const auto interval = keyframe_min_interval();
  const MonoTime now = state_->clock();
  std::lock_guard lock(state_->keyframe_lock);
  const auto& last = state_->last_keyframe_at;
  if (last && (now > *last ? now - *last : MonoTime::duration::zero()) < interval) return false;
  state_->last_keyframe_at = now;
  state_->keyframe_pending.store(false);
  return true;
}

void MediaController::finish_encoded_frame(bool forced, bool keyframe, bool empty) {
  if (empty) {
    if (forced) state_->keyframe_requested.store(true);
    return;
  }
  if (keyframe && !forced) {
    state_->keyframe_pending.store(false);
    std::lock_guard lock(state_->keyframe_lock);
    state_->last_keyframe_at = state_->clock();
  }
}

void MediaController::update_network_feedback(double loss_fraction,
                                              std::optional<std::uint32_t> rtt_ms,
                                              std::optional<std::uint32_t> remb_bps) {
  const MonoTime now = state_->clock();
  std::lock_guard lock(state_->adaptive_lock);
  apply_network_feedback(state_->adaptive, loss_fraction, rtt_ms, remb_bps, now);
}

namespace {

template <class Edit>
void edit_profile(MediaController& self, std::mutex& profile_lock, StreamProfile& profile,
                  std::mutex& adaptive_lock, AdaptiveRateState& adaptive, const MonoClock& clock,
                  Edit edit) {
  std::lock_guard lock(profile_lock);
  const StreamProfile before = profile;
  edit(profile);
  if (std::abs(profile.resolution - before.resolution) > 2.220446049250313e-16)
    self.force_keyframe();
  if (!same_profile(profile, before)) {
    std::lock_guard alock(adaptive_lock);
    adaptive.reset(clock());
  }
}

}  // namespace

void MediaController::set_max_bitrate(double value) {
  edit_profile(*this, state_->profile_lock, state_->profile, state_->adaptive_lock,
               state_->adaptive, state_->clock, [&](StreamProfile& p) { p.max_bitrate = value; });
}

void MediaController::set_max_framerate(std::uint32_t value) {
  edit_profile(*this, state_->profile_lock, state_->profile, state_->adaptive_lock,
               state_->adaptive, state_->clock, [&](StreamProfile& p) { p.max_framerate = value; });
}

void MediaController::set_resolution_ratio(double value) {
  edit_profile(*this, state_->profile_lock, state_->profile, state_->adaptive_lock,
               state_->adaptive, state_->clock, [&](StreamProfile& p) { p.resolution = value; });
}

bool MediaController::keyframe_requested() const { return state_->keyframe_requested.load(); }
bool MediaController::keyframe_pending() const { return state_->keyframe_pending.load(); }

std::optional<MonoTime> MediaController::last_keyframe_at() const {
  std::lock_guard lock(state_->keyframe_lock);
  return state_->last_keyframe_at;
}

StreamProfile MediaController::profile() const {
  std::lock_guard lock(state_->profile_lock);
  return state_->profile;
}

AdaptiveRateState MediaController::adaptive() const {
  std::lock_guard lock(state_->adaptive_lock);
  return state_->adaptive;
}

const std::shared_ptr<ActivityLease>& MediaController::lease() const { return state_->lease; }

StreamProfile capture_settings(const MediaController& controller) {
  const StreamProfile profile = controller.profile();
  return adapted_settings(profile, controller.adaptive());
}

void request_stop(std::atomic<bool>& stop_flag) { stop_flag.store(true); }

}  // namespace media
