#include "media/hardware_encoder.hpp"

#include <algorithm>

namespace media::hardware {

const char* codec_name(Codec codec) { return codec == Codec::Av1 ? "AV1" : "H.264"; }

BackendState& backend_state() {
  static BackendState state;
  return state;
}

std::shared_ptr<Backend> BackendState::backend() {
  std::lock_guard lock(mutex_);
  return backend_;
}

bool BackendState::adapter_present() {
  std::lock_guard lock(mutex_);
  if (!adapter_) adapter_ = backend_ && backend_->adapter_present();
  return *adapter_;
}

bool BackendState::av1_probe() {
  std::lock_guard lock(mutex_);
  if (!av1_) {
    bool works = false;
    if (backend_) {
      auto transform = backend_->open(Codec::Av1, 640, 360, 30, 2'000'000);
      if (transform) {
        (*transform)->end_stream();
        works = true;
      }
    }
    av1_ = works;
  }
  return *av1_;
}

void install_backend_for_test(std::shared_ptr<Backend> backend) {
  auto& state = backend_state();
  {
    std::lock_guard lock(state.mutex_);
    state.backend_ = std::move(backend);
    state.adapter_.reset();
    state.av1_.reset();
  }
  reset_flags_for_test();
}

}  // namespace media::hardware

namespace media::hardware {
namespace {

std::mutex& encoder_lock() {
  static std::mutex m;
  return m;
}

std::uint32_t even_side(std::uint32_t v) {
  v &= ~1u;
  return v < 4 ? 2 : v;
}
std::uint32_t clamp_fps(std::uint32_t fps) { return fps == 0 ? 1 : std::min(fps, 120u); }

std::uint64_t read_leb128(std::span<const std::uint8_t> in, std::size_t& pos, bool& ok) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    if (pos >= in.size()) {
      ok = false;
      return 0;
    }
    const std::uint8_t b = in[pos++];
    value |= std::uint64_t{b & 0x7fu} << (7 * i);
    if (!(b & 0x80)) return value;
  }
  return value;
}

}  // namespace

std::uint32_t gop_size(std::uint32_t fps) {
  const std::uint64_t g = std::uint64_t{fps} * 2;
  return g < 61 ? 60 : static_cast<std::uint32_t>(std::min<std::uint64_t>(g, 0xffffffffu));
}

std::vector<std::uint8_t> h264_annex_b(std::span<const std::uint8_t> in) {
  std::vector<std::uint8_t> out;
  if (in.size() < 4) return out;
  if ((in[0] == 0 && in[1] == 0 && in[2] == 1) || (in[0] == 0 && in[1] == 0 && in[2] == 0 && in[3] == 1))
    return {in.begin(), in.end()};
  std::size_t pos = 0;
  while (in.size() - pos >= 4) {
    const std::size_t len = (std::size_t{in[pos]} << 24) | (std::size_t{in[pos + 1]} << 16) |
                            (std::size_t{in[pos + 2]} << 8) | in[pos + 3];
    if (len == 0 || len > in.size() - pos - 4) {
      out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(pos), in.end());
      return out;
    }
    static constexpr std::uint8_t kStart[] = {0, 0, 0, 1};
    out.insert(out.end(), std::begin(kStart), std::end(kStart));
    out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(pos + 4),
               in.begin() + static_cast<std::ptrdiff_t>(pos + 4 + len));
    pos += 4 + len;
  }
  return out;
}

std::span<const std::uint8_t> av1_strip_container(std::span<const std::uint8_t> in) {
  if (in.size() >= 32 && in[0] == 'D' && in[1] == 'K' && in[2] == 'I' && in[3] == 'F') {
    const std::size_t header = in[6] | (std::size_t{in[7]} << 8);
    if (header >= 32 && header <= in.size()) in = in.subspan(header);
  }
  if (in.size() >= 12) {
    const std::size_t len = in[0] | (std::size_t{in[1]} << 8) | (std::size_t{in[2]} << 16) |
                            (std::size_t{in[3]} << 24);
    if (len == in.size() - 12) in = in.subspan(12);
  }
  return in;
}

bool av1_has_sequence_header(std::span<const std::uint8_t> in) {
  std::size_t pos = 0;
  while (pos < in.size()) {
    const std::uint8_t header = in[pos];
    if (header & 0x80) return false;
    const bool extension = header & 0x04;
    const bool has_size = header & 0x02;
    const int type = (header >> 3) & 0x0f;
    if (type == 1) return true;
    if (!has_size) return false;
    pos += extension ? 2 : 1;
    bool ok = true;
    const std::uint64_t size = read_leb128(in, pos, ok);
    if (!ok || size > in.size() - pos) return false;
    pos += static_cast<std::size_t>(size);
  }
  return false;
}

common::Result<HardwareEncoder> HardwareEncoder::create(Codec codec, std::uint32_t width,
                                                        std::uint32_t height, std::uint32_t fps,
                                                        std::uint32_t bitrate_bps) {
  auto backend = backend_state().backend();
  if (!backend)
    return common::Error(std::string("No hardware ") + codec_name(codec) + " encoder found on this system");
  HardwareEncoder e;
  e.codec_ = codec;
  e.width_ = even_side(width);
  e.height_ = even_side(height);
  e.fps_ = clamp_fps(fps);
  e.bitrate_bps_ = std::clamp<std::uint32_t>(bitrate_bps, 500'000, 50'000'000);
  std::lock_guard lock(encoder_lock());
  auto transform = backend->open(codec, e.width_, e.height_, e.fps_, e.bitrate_bps_);
  if (!transform) return transform.error();
  e.transform_ = std::move(*transform);
  auto header = e.transform_->sequence_header();
  if (!header.empty() && header.size() <= 65536) e.sequence_header_ = std::move(header);
  e.created_at_ = std::chrono::steady_clock::now();
  return e;
}

HardwareEncoder::HardwareEncoder(HardwareEncoder&&) noexcept = default;
HardwareEncoder& HardwareEncoder::operator=(HardwareEncoder&& o) noexcept {
  if (this != &o) {
    if (transform_) {
      std::lock_guard lock(encoder_lock());
      transform_->end_stream();
    }
    transform_ = std::move(o.transform_);
    codec_ = o.codec_;
    sequence_header_ = std::move(o.sequence_header_);
    created_at_ = o.created_at_;
    frames_submitted_ = o.frames_submitted_;
    width_ = o.width_;
    height_ = o.height_;
    fps_ = o.fps_;
    bitrate_bps_ = o.bitrate_bps_;
    deadline_ = o.deadline_;
  }
  return *this;
}
HardwareEncoder::~HardwareEncoder() {
  if (transform_) {
    std::lock_guard lock(encoder_lock());
    transform_->end_stream();
  }
}

void HardwareEncoder::set_rates(std::uint32_t fps, std::uint32_t bitrate_bps) {
  const auto bps = std::clamp<std::uint32_t>(bitrate_bps, 300'000, 50'000'000);
  if (bps != bitrate_bps_) {
    if (transform_->has_codec_api()) transform_->set_mean_bitrate(bps);
    bitrate_bps_ = bps;
  }
  fps_ = clamp_fps(fps);
}

common::Result<std::vector<std::uint8_t>> HardwareEncoder::encode(std::span<const std::uint8_t> nv12,
                                                                  bool force_keyframe) {
  const bool first = frames_submitted_ == 0;
  {
    // Input under the process-wide lock; the wait for output below is not, so a
    // stalled transform delays only its own session.
    std::lock_guard lock(encoder_lock());
    if ((force_keyframe || first) && transform_->has_codec_api()) transform_->force_keyframe();
    transform_->discard_events();
    const auto since = std::chrono::steady_clock::now() - created_at_;
    const std::int64_t time = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
    const std::int64_t duration = std::max<std::int64_t>(10'000'000 / fps_, 1);
    ++frames_submitted_;
    if (auto ok = transform_->process_input(nv12, time, duration); !ok) return ok.error();
  }
  for (int i = 0; i < kMaxEvents; ++i) {
    auto event = transform_->wait_event(deadline_);
    if (!event) {
      if (event.error().kind() == common::ErrorKind::timed_out)
        return common::Error(common::ErrorKind::timed_out,
                             std::string("Timed out waiting for output from hardware ") + codec_name(codec_) + " encoder");
      return event.error();
    }
    if (!*event) continue;
    std::vector<std::uint8_t> raw;
    std::string error;
    switch (transform_->process_output(raw, error)) {
      case OutputStatus::StreamChange: {
        if (auto ok = transform_->accept_output_type(); !ok) return ok.error();
        auto header = transform_->sequence_header();
        if (!header.empty()) sequence_header_ = std::move(header);
        continue;
      }
      case OutputStatus::Failed:
        return common::Error("hardware encoder output error: " + error);
      case OutputStatus::NoSample:
        continue;
      case OutputStatus::Sample:
        break;
    }
    if (codec_ == Codec::H264) return h264_annex_b(raw);
    const auto payload = av1_strip_container(raw);
    std::vector<std::uint8_t> out;
    if ((force_keyframe || first) && !av1_has_sequence_header(payload) && !sequence_header_.empty()) {
      const auto header = av1_strip_container(sequence_header_);
      out.insert(out.end(), header.begin(), header.end());
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }
  return common::Error(common::ErrorKind::timed_out,
                       std::string("Timed out waiting for output from hardware ") + codec_name(codec_) + " encoder");
}

}  // namespace media::hardware
