#include "desktop/runtime/records.hpp"

namespace desktop::runtime {

common::Result<Preferences> Preferences::deserialize(std::string_view bytes) {
  return common::json::from_text<Preferences>(bytes);
}

std::string Preferences::serialize() const { return common::json::to_text(*this); }

std::string Snapshot::to_json() const { return common::json::to_text(*this); }

}  // namespace desktop::runtime
