#include "bridge/link/control/status.hpp"

namespace bridge::agent {

Value to_value(ServiceState state) { return common::json::to_value(state); }

std::string BridgeStatus::serialize() const { return common::json::to_text(*this); }

}  // namespace bridge::agent
