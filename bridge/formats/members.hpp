// Member kinds shared by the workspace message records.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json/json.hpp"
#include "common/json/members.hpp"
#include "common/core/text.hpp"

namespace formats {

using common::json::Uuid;
using common::json::Value;

// Members that may be left out but not null, or null but not left out.
using common::json::Nullable;
using common::json::Omittable;

// The largest integer the pages and the viewer exchange (2^53 - 1).
inline constexpr std::uint64_t max_safe_integer = 9007199254740991ULL;

// Length in UTF-16 code units, the unit in which pages and viewers count text.
inline std::size_t units(std::string_view utf8) { return common::text::utf16_length(utf8); }

// `text` cut to at most `n` characters (Unicode scalar values), never inside one.
inline std::string cut_chars(std::string_view text, std::size_t n) {
  return std::string(common::text::cut_to_scalars(text, n));
}

// The object member `name` of `value`, or null when it is missing or `value` is
// not an object.
inline const Value& member(const Value& value, std::string_view name) {
  static const Value null_value;
  if (!value.is_object()) return null_value;
  auto it = value.find(name);
  return it == value.end() ? null_value : *it;
}

}  // namespace formats
