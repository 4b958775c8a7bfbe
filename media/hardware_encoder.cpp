#include "media/hardware_encoder.hpp"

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
