// Run-once hardware checks and the process-wide hardware-encoder flags, read by
// the codec list a session offers and by the capture loop's encoder choice.
#pragma once

namespace media {

// Whether the encoders could run on a hardware graphics adapter; checked once per
// process. This build has no hardware encoding interface, so it is false unless a
// hardware backend was installed (see media/hardware_encoder.hpp).
bool hardware_adapter_present();

// Whether a hardware AV1 encoder can be built; tried once per process.
bool probe_hardware_av1();

// True only with a hardware adapter, hardware AV1 still allowed and a successful
// AV1 probe. The first call of the process runs the probes.
bool hardware_av1_available();
// True without a hardware adapter or once hardware H.264 is no longer allowed.
bool hardware_h264_unavailable();

// Process-wide flags, true at start, cleared by the first hardware failure of the codec.
bool hardware_av1_allowed();
bool hardware_h264_allowed();
void disallow_hardware_av1();
void disallow_hardware_h264();

// AV1 is offered and encoded only when an AV1 encoder exists; the only AV1 encoder
// is a hardware one, so this is `hardware_av1_available()`.
bool av1_encoder_available();

}  // namespace media
