// Helpers shared by the format tests.
#pragma once

#include <string>

#include "common/core/error.hpp"
#include "common/json/json.hpp"

namespace host_formats_test {

inline std::string compact(const nlohmann::json& value) { return common::json::write(value); }

inline nlohmann::json parse(std::string_view text) {
  auto v = common::json::parse_json_value(text);
  if (!v.ok()) throw std::runtime_error("test input does not parse: " + v.error().message());
  return std::move(*v);
}

// The error message of a failed read, or "ok".
template <class T>
std::string outcome(const common::Result<T>& r) {
  return r.ok() ? std::string("ok") : r.error().message();
}

}  // namespace host_formats_test
