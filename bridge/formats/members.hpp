// Member kinds and helpers the bridge's records share beyond the JSON layer's
// own: a secret text that never shows in a log line, an error or a debug print;
// members that may be left out but not null, or null but not left out; the
// debug form of a record; the clean-up every helper-script reply gets before it
// is read; and the counting and cutting rules of the workspace messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/core/text.hpp"
#include "common/json/json.hpp"
#include "common/json/members.hpp"

namespace bridge::members {

using common::json::Uuid;
using common::json::Value;

// Text whose bytes travel in the formats unchanged but that prints as
// "<redacted>" everywhere else (streams, fmt, debug text of a record).
class Secret {
public:
  Secret() = default;
  explicit Secret(std::string bytes) : bytes_(std::move(bytes)) {}

  // The bytes themselves, for the code that has to send or compare them.
  const std::string& reveal() const noexcept { return bytes_; }
  bool empty() const noexcept { return bytes_.empty(); }

  friend bool operator==(const Secret&, const Secret&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Secret&) { return os << redacted; }

  static constexpr std::string_view redacted = "<redacted>";

private:
  std::string bytes_;
};

// Members that may be left out but not null, or null but not left out.
using common::json::Nullable;
using common::json::Omittable;

// The compact text of a record with every secret in it written as "<redacted>":
// what debug prints and test failures show.
template <class T>
std::string debug_text(const T& record);

// A helper script's reply as it is read: every leading U+FEFF removed, then
// Unicode white space at both ends.
std::string_view script_reply(std::string_view text);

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

namespace detail {
// Set while a debug text is written; Secret members then write the redaction.
bool& redacting();
}  // namespace detail

template <class T>
std::string debug_text(const T& record) {
  bool& flag = detail::redacting();
  const bool before = flag;
  flag = true;
  std::string out = common::json::to_text(record);
  flag = before;
  return out;
}

}  // namespace bridge::members

template <>
struct fmt::formatter<bridge::members::Secret> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const bridge::members::Secret&, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(bridge::members::Secret::redacted, ctx);
  }
};

// A secret travels as a JSON string: its bytes, or the redaction in a debug text.
template <>
struct common::json::StringMember<bridge::members::Secret> {
  static bridge::members::Secret from_string(std::string text) { return bridge::members::Secret(std::move(text)); }
  static std::string_view written(const bridge::members::Secret& v) {
    return bridge::members::detail::redacting() ? bridge::members::Secret::redacted : std::string_view(v.reveal());
  }
  static std::string_view value(const bridge::members::Secret& v) { return v.reveal(); }
};
