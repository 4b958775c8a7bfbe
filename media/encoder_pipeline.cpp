#include "media/capture_loop.hpp"

namespace media {
namespace {

class IdleStepper final : public FrameStepper {
public:
  StepOutcome capture_next(MediaController&) override { return StepOutcome::idle(); }
};

}  // namespace

std::unique_ptr<FrameStepper> make_default_stepper() { return std::make_unique<IdleStepper>(); }

}  // namespace media
