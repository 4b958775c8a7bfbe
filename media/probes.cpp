#include "media/probes.hpp"

#include <atomic>

#include "media/hardware_encoder.hpp"

namespace media {
namespace {

std::atomic<bool> av1_allowed{true};
std::atomic<bool> h264_allowed{true};

}  // namespace

bool hardware_adapter_present() { return hardware::backend_state().adapter_present(); }
bool probe_hardware_av1() { return hardware::backend_state().av1_probe(); }

bool hardware_av1_available() {
  if (!hardware_adapter_present() || !hardware_av1_allowed()) return false;
  return probe_hardware_av1();
}

bool hardware_h264_unavailable() {
  if (!hardware_adapter_present()) return true;
  return !hardware_h264_allowed();
}

bool hardware_av1_allowed() { return av1_allowed.load(std::memory_order_relaxed); }
bool hardware_h264_allowed() { return h264_allowed.load(std::memory_order_relaxed); }
void disallow_hardware_av1() { av1_allowed.store(false, std::memory_order_relaxed); }
void disallow_hardware_h264() { h264_allowed.store(false, std::memory_order_relaxed); }

bool av1_encoder_available() { return hardware_av1_available(); }

namespace hardware {
void reset_flags_for_test() {
  av1_allowed.store(true);
  h264_allowed.store(true);
}
}  // namespace hardware

}  // namespace media
