// Compact text of a JSON value for golden comparisons.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace host_formats_test {

inline std::string compact(const nlohmann::json& value) { return value.dump(); }

}  // namespace host_formats_test
