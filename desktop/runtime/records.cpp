#include "desktop/runtime/records.hpp"

namespace runtime {

common::Result<Preferences> Preferences::deserialize(std::string_view bytes) {
  return common::json::from_text<Preferences>(bytes);
}

std::string Preferences::serialize() const { return common::json::to_text(*this); }

Value to_value(ServiceState state) { return common::json::to_value(state); }

std::string BridgeStatus::serialize() const { return common::json::to_text(*this); }

std::string Snapshot::to_json() const { return common::json::to_text(*this); }

}  // namespace runtime
