// The generic JSON value, declared only, with its text forms: for headers that
// pass values around without building or reading one. A file that does more
// includes common/json/value.hpp (or common/json/json.hpp for records).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/core/error.hpp"

namespace common::json {

// Any JSON value; objects keep their members in byte order of their names.
using Value = nlohmann::json;

// Reads one JSON value from UTF-8 text (the last of a repeated member wins).
Result<Value> parse_json_value(std::string_view text);
// Compact; members in ascending byte order.
std::string write(const Value& value);
// Two spaces per level, LF line ends, no final line end.
std::string write_pretty(const Value& value);

}  // namespace common::json
