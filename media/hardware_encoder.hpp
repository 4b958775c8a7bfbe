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

}  // namespace media::hardware
