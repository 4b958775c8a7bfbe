#include "media/encoder_pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "media/convert.hpp"
#include "media/probes.hpp"

namespace media {
namespace {

std::string rate_text(std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::uint32_t kbps) {
  return std::to_string(w) + "x" + std::to_string(h) + " @ " + std::to_string(fps) + "fps, " +
         std::to_string(kbps) + " kbps";
}

}  // namespace

std::uint32_t area_bitrate(std::uint32_t base_bps, std::uint32_t width, std::uint32_t height) {
  const double area = std::clamp(static_cast<double>(width) * height / 2'073'600.0, 0.5, 1.0);
  const double bps = std::round(static_cast<double>(base_bps) * area);
  return static_cast<std::uint32_t>(std::clamp(bps, 300'000.0, 25'000'000.0));
}

std::uint32_t even_encode_side(std::uint32_t v) {
  v &= ~1u;
  return v < 4 ? 2 : v;
}

std::unique_ptr<FrameStepper> make_default_stepper() {
  return std::make_unique<EncoderPipeline>(make_x11_backend());
}

EncoderPipeline::EncoderPipeline(std::unique_ptr<CaptureBackend> backend)
    : capture_(std::move(backend)), encoder_started_at_(std::chrono::steady_clock::now()) {}

EncoderPipeline::~EncoderPipeline() = default;

std::optional<EncoderKind> EncoderPipeline::encoder_kind() const {
  if (std::holds_alternative<std::monostate>(encoder_)) return std::nullopt;
  return kind_;
}

void EncoderPipeline::drop_encoder() { encoder_ = std::monostate{}; }

StepOutcome EncoderPipeline::capture_next(MediaController& controller) {
  const auto& lease = controller.lease();
  if (lease && !lease->is_active()) {
    capture_.close_sessions();
    return StepOutcome::idle();
  }
  const auto stored = controller.capture_target();
  if (!stored) {
    capture_.close_sessions();
    return StepOutcome::idle();
  }
  const VideoTarget* target = &*stored;
  const StreamProfile settings = capture_settings(controller);
  const VideoCodec codec = controller.codec();
  if (codec != codec_) {
    codec_ = codec;
    drop_encoder();
  }
  const bool force = controller.take_keyframe_request();
  const auto duration = frame_interval(settings);
  auto result = encode_frame(*target, settings, force);
  if (!result) {
    // A keyframe asked for is asked for again rather than lost with the failed step.
    controller.finish_encoded_frame(force, false, true);
    return StepOutcome::failed(result.error().message());
  }
  controller.finish_encoded_frame(force, result->is_keyframe, result->data.empty());
  if (result->data.empty()) return StepOutcome::idle();
  EncodedFrame frame;
  frame.duration = duration;
  frame.data = std::make_shared<const std::vector<std::uint8_t>>(std::move(result->data));
  frame.width = result->width;
  frame.height = result->height;
  frame.is_keyframe = result->is_keyframe || force;
  frame.codec = result->codec;
  return StepOutcome::of(std::move(frame));
}

bool EncoderPipeline::convert(const CapturedFrame& frame, std::uint32_t width, std::uint32_t height,
                              Format format, bool always, common::Result<void>& status) {
  const bool changed = always || frame.identity == 0 || frame.identity != last_identity_ ||
                       width != last_width_ || height != last_height_ || format != last_format_;
  if (!changed) return false;
  if (format == Format::I420)
    status = bgra_to_i420_buffer(frame.pixels, frame.width, frame.height, width, height, i420_, scratch_);
  else
    status = bgra_to_nv12(frame.pixels, frame.width, frame.height, width, height, nv12_, chroma_, scratch_);
  if (!status) {
    // A failed conversion leaves nothing to reuse.
    last_identity_ = 0;
    last_format_ = Format::Unset;
    return true;
  }
  ++conversions_;
  last_identity_ = frame.identity;
  last_width_ = width;
  last_height_ = height;
  last_format_ = format;
  return true;
}

std::uint64_t EncoderPipeline::next_timestamp() {
  if (frames_encoded_ == 0) {
    frames_encoded_ = 1;
    return 0;
  }
  ++frames_encoded_;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - encoder_started_at_)
                                        .count());
}

common::Result<void> EncoderPipeline::rebuild(std::uint32_t width, std::uint32_t height,
                                              std::uint32_t fps, std::uint32_t bps,
                                              std::uint32_t kbps) {
  auto build_vp9 = [&](bool announce) -> common::Result<void> {
    auto built = vp9_encoder::create(width, height, fps, bps);
    if (!built) return built.error();
    drop_encoder();
    encoder_ = std::move(*built);
    kind_ = EncoderKind::Vp9;
    if (announce)
      log_line(LogLevel::Info, "VP9 Screen-Content encoder active: " + rate_text(width, height, fps, kbps));
    return {};
  };
  auto build_openh264 = [&]() -> common::Result<void> {
    auto built = openh264_create(width, height, fps, bps);
    if (!built) return built.error();
    drop_encoder();
    encoder_ = std::move(*built);
    kind_ = EncoderKind::OpenH264;
    return {};
  };
  switch (codec_) {
    case VideoCodec::Vp9:
      if (auto ok = build_vp9(true); !ok) return ok;
      break;
    case VideoCodec::Av1:
      if (hardware_adapter_present() && hardware_av1_allowed()) {
        auto built = hardware::HardwareEncoder::create(hardware::Codec::Av1, width, height, fps, bps);
        if (built) {
          drop_encoder();
          encoder_ = std::move(*built);
          kind_ = EncoderKind::HardwareAv1;
          log_line(LogLevel::Info, "Hardware AV1 encoder active: " + rate_text(width, height, fps, kbps));
          break;
        }
        disallow_hardware_av1();
        log_line(LogLevel::Info, "Hardware AV1 encoder unavailable (" + built.error().message() +
                                     "); falling back to VP9 Screen-Content encoder");
      }
      if (auto ok = build_vp9(false); !ok) return ok;
      break;
    case VideoCodec::H264:
      if (hardware_adapter_present() && hardware_h264_allowed()) {
        auto built = hardware::HardwareEncoder::create(hardware::Codec::H264, width, height, fps, bps);
        if (built) {
          drop_encoder();
          encoder_ = std::move(*built);
          kind_ = EncoderKind::HardwareH264;
          log_line(LogLevel::Info, "Hardware H.264 encoder active: " + rate_text(width, height, fps, kbps));
          break;
        }
        disallow_hardware_h264();
        log_line(LogLevel::Info, "Hardware H.264 encoder unavailable (" + built.error().message() +
                                     "); using multi-threaded AVX2 OpenH264");
      }
      if (auto ok = build_openh264(); !ok) return ok;
      break;
  }
  ++builds_;
  return {};
}

common::Result<EncodeOutput> EncoderPipeline::encode_frame(const VideoTarget& target,
                                                           const StreamProfile& settings,
                                                           bool force) {
  auto captured = capture_.capture(target, settings);
  if (!captured) return captured.error();
  const CapturedFrame& frame = *captured;
  if (frame.width == 0 || frame.height == 0 ||
      frame.pixels.size() != std::size_t{frame.width} * frame.height * 4)
    return common::Error("captured frame has " + std::to_string(frame.pixels.size()) +
                         " bytes for " + std::to_string(frame.width) + "x" +
                         std::to_string(frame.height));
  const std::uint32_t width = even_encode_side(frame.encode_width);
  const std::uint32_t height = even_encode_side(frame.encode_height);

  const std::uint32_t base_bps = profile_bitrate_bps(settings);
  const std::uint32_t fps = std::clamp<std::uint32_t>(profile_framerate(settings), 1, 120);
  const std::uint32_t bps = area_bitrate(base_bps, width, height);
  const std::uint32_t kbps = bps / 1000;

  bool keep = !std::holds_alternative<std::monostate>(encoder_) && width == encoder_width_ &&
              height == encoder_height_;
  if (keep) {
    switch (codec_) {
      case VideoCodec::Vp9: keep = kind_ == EncoderKind::Vp9; break;
      case VideoCodec::H264: keep = kind_ == EncoderKind::HardwareH264 || kind_ == EncoderKind::OpenH264; break;
      // The VP9 fallback stays once hardware AV1 is off, rather than a new VP9 stream per frame.
      case VideoCodec::Av1:
        keep = kind_ == EncoderKind::HardwareAv1 || (kind_ == EncoderKind::Vp9 && !hardware_av1_available());
        break;
    }
  }
  bool first = false;
  if (!keep) {
    if (auto ok = rebuild(width, height, fps, bps, kbps); !ok) return ok.error();
    encoder_width_ = width;
    encoder_height_ = height;
    encoder_base_bps_ = base_bps;
    encoder_fps_ = fps;
    frames_encoded_ = 0;
    unchanged_frames_ = 0;
    encoder_started_at_ = std::chrono::steady_clock::now();
    first = true;
  } else if (base_bps != encoder_base_bps_ || fps != encoder_fps_) {
    if (auto* hw = std::get_if<hardware::HardwareEncoder>(&encoder_)) hw->set_rates(fps, bps);
    else if (auto* h264 = std::get_if<OpenH264Encoder>(&encoder_)) openh264_set_rates(*h264, fps, bps);
    else if (auto* vp9 = std::get_if<vp9_encoder::Vp9Encoder>(&encoder_)) vp9_encoder::set_rates(*vp9, fps, bps);
    log_line(LogLevel::Debug, "Encoder rates changed in place: " + rate_text(width, height, fps, kbps));
    encoder_base_bps_ = base_bps;
    encoder_fps_ = fps;
  }

  EncodeOutput out;
  out.width = width;
  out.height = height;
  common::Result<void> status;

  if (auto* hw = std::get_if<hardware::HardwareEncoder>(&encoder_)) {
    const bool av1 = kind_ == EncoderKind::HardwareAv1;
    convert(frame, width, height, Format::Nv12, false, status);
    if (!status) return status.error();
    auto encoded = hw->encode(nv12_, force);
    if (encoded) {
      out.data = std::move(*encoded);
      out.is_keyframe = force || (av1 && av1_is_keyframe(out.data));
      out.codec = av1 ? VideoCodec::Av1 : VideoCodec::H264;
      return out;
    }
    // The frame goes to the software encoder; hardware stays off for this codec.
    if (av1) {
      disallow_hardware_av1();
      log_line(LogLevel::Warn, "Hardware AV1 frame encode failed: " + encoded.error().message() +
                                   ", falling back to VP9");
      auto built = vp9_encoder::create(width, height, fps, bps);
      if (!built) return built.error();
      convert(frame, width, height, Format::I420, true, status);
      if (!status) return status.error();
      auto data = vp9_encoder::encode(*built, i420_, 0, true);
      if (!data) return data.error();
      encoder_ = std::move(*built);
      kind_ = EncoderKind::Vp9;
      unchanged_frames_ = 0;
      out.data = std::move(data->data);
      out.is_keyframe = data->is_keyframe;
      out.codec = VideoCodec::Vp9;
      return out;
    }
    disallow_hardware_h264();
    log_line(LogLevel::Warn, "Hardware frame encode failed: " + encoded.error().message() +
                                 ", falling back to OpenH264");
    auto built = openh264_create(width, height, fps, bps);
    if (!built) return built.error();
    convert(frame, width, height, Format::I420, true, status);
    if (!status) return status.error();
    auto data = openh264_encode(*built, i420_, 0, force);
    if (!data) return data.error();
    encoder_ = std::move(*built);
    kind_ = EncoderKind::OpenH264;
    out.data = std::move(data->data);
    out.is_keyframe = data->is_keyframe;
    out.codec = VideoCodec::H264;
    return out;
  }

  const bool changed = convert(frame, width, height, Format::I420, false, status);
  if (!status) return status.error();
  if (auto* h264 = std::get_if<OpenH264Encoder>(&encoder_)) {
    auto data = openh264_encode(*h264, i420_, next_timestamp(), force);
    if (!data) return data.error();
    out.data = std::move(data->data);
    out.is_keyframe = data->is_keyframe;
    out.codec = VideoCodec::H264;
    return out;
  }
  auto& vp9 = std::get<vp9_encoder::Vp9Encoder>(encoder_);
  out.codec = VideoCodec::Vp9;
  const std::uint64_t timestamp = next_timestamp();
  if (!force && !changed && !first) {
    if (unchanged_frames_ < std::numeric_limits<std::uint32_t>::max()) ++unchanged_frames_;
    if (unchanged_frames_ >= kShowExistingAfter) {
      out.data = vp9_encoder::show_existing_frame(vp9).data;
      out.is_keyframe = false;
      return out;
    }
    auto data = vp9_encoder::encode(vp9, i420_, timestamp, false);
    if (!data) return data.error();
    if (data->is_keyframe) unchanged_frames_ = 0;
    out.data = std::move(data->data);
    out.is_keyframe = data->is_keyframe;
    return out;
  }
  // A changed picture is an ordinary frame: only a requested keyframe is forced.
  unchanged_frames_ = 0;
  auto data = vp9_encoder::encode(vp9, i420_, timestamp, force);
  if (!data) return data.error();
  out.data = std::move(data->data);
  out.is_keyframe = data->is_keyframe;
  return out;
}

}  // namespace media
