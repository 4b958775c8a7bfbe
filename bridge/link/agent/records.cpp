#include "bridge/link/agent/records.hpp"

namespace bridge::agent {

common::Result<Grant> Grant::deserialize(std::string_view body) { return common::json::from_text<Grant>(body); }

std::ostream& operator<<(std::ostream& os, const Grant& v) { return os << members::debug_text(v); }

std::string grant_request_body(const Uuid& device_id) {
  common::json::Value o = common::json::Value::object();
  o["id"] = device_id.to_string();
  return common::json::write(o);
}

}  // namespace bridge::agent
