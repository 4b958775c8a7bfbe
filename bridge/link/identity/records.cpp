#include "bridge/link/identity/records.hpp"

namespace bridge::identity {

common::Result<Identity> Identity::from_json(std::string_view bytes) {
  return common::json::from_text<Identity>(bytes);
}

std::string Identity::serialize() const { return common::json::to_text(*this); }

std::ostream& operator<<(std::ostream& os, const Identity& v) { return os << members::debug_text(v); }

}  // namespace bridge::identity
