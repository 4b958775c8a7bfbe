// The capture thread's one step: capture the controller's target, convert,
// encode with the encoder that fits the negotiated codec (hardware first where
// allowed, software otherwise), and build the frame for the pump.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "media/capture_loop.hpp"
#include "media/frame_capture.hpp"
#include "media/hardware_encoder.hpp"
#include "media/openh264_encoder.hpp"
#include "media/vp9_encoder.hpp"

namespace media {

enum class EncoderKind : std::uint8_t { HardwareH264 = 0, HardwareAv1 = 1, OpenH264 = 2, Vp9 = 3 };

// The output of one encode, labelled with the codec its bytes really are.
struct EncodeOutput {
  std::vector<std::uint8_t> data;
  std::uint32_t width = 0, height = 0;
  bool is_keyframe = false;
  VideoCodec codec = VideoCodec::H264;
};

// Bits per second for an encode size: the profile's rate scaled by the picture
// area against 1920x1080 (within 0.5..1), then within 300,000..25,000,000.
std::uint32_t area_bitrate(std::uint32_t base_bps, std::uint32_t width, std::uint32_t height);
// An encode side: lowest bit cleared, 2 when below 4.
std::uint32_t even_encode_side(std::uint32_t v);

// Unchanged VP9 frames after which the one-byte show-existing packet is sent.
inline constexpr std::uint32_t kShowExistingAfter = 9;

class EncoderPipeline final : public FrameStepper {
public:
  explicit EncoderPipeline(std::unique_ptr<CaptureBackend> backend);
  ~EncoderPipeline() override;

  StepOutcome capture_next(MediaController& controller) override;
  common::Result<EncodeOutput> encode_frame(const VideoTarget& target, const StreamProfile& settings,
                                            bool force_keyframe);
  void drop_encoder();

  std::optional<EncoderKind> encoder_kind() const;
  // Encoder builds since the pipeline was made (for tests and logs).
  std::uint32_t builds() const { return builds_; }
  std::uint32_t conversions() const { return conversions_; }
  FrameCapture& capture() { return capture_; }

private:
  enum class Format { Unset, I420, Nv12 };
  using Encoder = std::variant<std::monostate, hardware::HardwareEncoder, OpenH264Encoder,
                               vp9_encoder::Vp9Encoder>;

  bool convert(const CapturedFrame& frame, std::uint32_t width, std::uint32_t height, Format format,
               bool always, common::Result<void>& status);
  common::Result<void> rebuild(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                               std::uint32_t bps, std::uint32_t kbps);
  std::uint64_t next_timestamp();

  FrameCapture capture_;
  Encoder encoder_;
  EncoderKind kind_ = EncoderKind::Vp9;
  VideoCodec codec_ = VideoCodec::H264;

  std::vector<std::uint8_t> i420_, nv12_, chroma_, scratch_;
  // The last converted source: its identity, encode size and the format it went to.
  std::uint64_t last_identity_ = 0;
  std::uint32_t last_width_ = 0, last_height_ = 0;
  Format last_format_ = Format::Unset;

  std::uint32_t encoder_width_ = 0, encoder_height_ = 0;
  std::uint32_t encoder_base_bps_ = 0, encoder_fps_ = 0;
  std::chrono::steady_clock::time_point encoder_started_at_;
  std::uint64_t frames_encoded_ = 0;
  std::uint32_t unchanged_frames_ = 0;
  std::uint32_t builds_ = 0;
  std::uint32_t conversions_ = 0;
};

}  // namespace media
