// Hardware video encoders (H.264, AV1) behind a backend of our own. This build
// has no hardware encoding interface: without an installed backend the adapter
// check says "no hardware" and the software encoders serve. Tests install a
// recording backend to drive every rule of the hardware path.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/core/error.hpp"

namespace media::hardware {

enum class Codec : std::uint8_t { H264, Av1 };
// "H.264" or "AV1", as used in texts.
const char* codec_name(Codec codec);

// What the transform reported when asked for output.
enum class OutputStatus { Sample, NoSample, StreamChange, Failed };

// One opened hardware encoder transform, driven one input and one output at a time.
class Transform {
public:
  virtual ~Transform() = default;
  // The output type's sequence header (may be empty).
  virtual std::vector<std::uint8_t> sequence_header() = 0;
  virtual bool has_codec_api() = 0;
  virtual void force_keyframe() = 0;
  virtual void set_mean_bitrate(std::uint32_t bps) = 0;
  // Drops queued events; returns how many were dropped.
  virtual std::size_t discard_events() = 0;
  // Submits one NV12 picture; times in 100 ns units.
  virtual common::Result<void> process_input(std::span<const std::uint8_t> nv12, std::int64_t time,
                                     std::int64_t duration) = 0;
  // Waits at most `deadline` for the next event; true for "have output", false for
  // any other event; an error of kind `timed_out` when none came in time.
  virtual common::Result<bool> wait_event(std::chrono::milliseconds deadline) = 0;
  // Collects output into `out`; Failed puts the system's text into `error`.
  virtual OutputStatus process_output(std::vector<std::uint8_t>& out, std::string& error) = 0;
  // After a stream change: takes the offered output type.
  virtual common::Result<void> accept_output_type() = 0;
  virtual void end_stream() = 0;
};

class Backend {
public:
  virtual ~Backend() = default;
  virtual bool adapter_present() = 0;
  // Enumerates, activates and configures a transform for the codec.
  virtual common::Result<std::unique_ptr<Transform>> open(Codec codec, std::uint32_t width,
                                                  std::uint32_t height, std::uint32_t fps,
                                                  std::uint32_t bitrate_bps) = 0;
};

// Installs the process's backend (none: no hardware). For tests: also resets the
// run-once probe results and the allowed flags.
void install_backend_for_test(std::shared_ptr<Backend> backend);

// The run-once cells over the installed backend.
class BackendState {
public:
  bool adapter_present();
  bool av1_probe();
  std::shared_ptr<Backend> backend();

private:
  friend void install_backend_for_test(std::shared_ptr<Backend>);
  std::mutex mutex_;
  std::shared_ptr<Backend> backend_;
  std::optional<bool> adapter_;
  std::optional<bool> av1_;
};
BackendState& backend_state();
void reset_flags_for_test();

// Output fix-ups. H.264: length-prefixed NAL units become Annex B (start-coded
// output passes unchanged). AV1: a DKIF container header and a frame header are
// stripped. The sequence-header test walks the OBUs.
std::vector<std::uint8_t> h264_annex_b(std::span<const std::uint8_t> out);
std::span<const std::uint8_t> av1_strip_container(std::span<const std::uint8_t> out);
bool av1_has_sequence_header(std::span<const std::uint8_t> obus);
// Keyframe distance: 2 x fps, but 60 when that is 60 or less.
std::uint32_t gop_size(std::uint32_t fps);

// How long one wait for an encoder event may take before the encode fails (and
// the caller falls back to software).
inline constexpr std::chrono::milliseconds kDefaultEventDeadline{500};
inline constexpr int kMaxEvents = 20;

// One hardware encoder. Builds, inputs and shutdowns of all encoders are
// serialised by one process-wide lock; the wait for output is not under it.
class HardwareEncoder {
public:
  static common::Result<HardwareEncoder> create(Codec codec, std::uint32_t width, std::uint32_t height,
                                                std::uint32_t fps, std::uint32_t bitrate_bps);
  HardwareEncoder(HardwareEncoder&&) noexcept;
  HardwareEncoder& operator=(HardwareEncoder&&) noexcept;
  ~HardwareEncoder();

  common::Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> nv12, bool force_keyframe);
  void set_rates(std::uint32_t fps, std::uint32_t bitrate_bps);

  Codec codec() const { return codec_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t fps() const { return fps_; }
  std::uint32_t bitrate_bps() const { return bitrate_bps_; }
  void set_event_deadline(std::chrono::milliseconds d) { deadline_ = d; }

private:
  HardwareEncoder() = default;
  std::unique_ptr<Transform> transform_;
  Codec codec_ = Codec::H264;
  std::vector<std::uint8_t> sequence_header_;
  std::chrono::steady_clock::time_point created_at_{};
  std::uint64_t frames_submitted_ = 0;
  std::uint32_t width_ = 0, height_ = 0, fps_ = 1, bitrate_bps_ = 0;
  std::chrono::milliseconds deadline_ = kDefaultEventDeadline;
};

}  // namespace media::hardware
