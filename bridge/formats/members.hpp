// Member kinds shared by the workspace message records.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json/json.hpp"
#include "common/core/text.hpp"

namespace formats {

using common::json::Uuid;
using common::json::Value;

// A member that may be left out (then none) but is refused when given as null.
// Declared with `common::json::defaulted`; written only when present if the
// record says `omit_absent()`.
template <class T>
struct Omittable : std::optional<T> {
  using std::optional<T>::optional;
  using std::optional<T>::operator=;
};

// A member that must be present but may be null (then none).
template <class T>
struct Nullable : std::optional<T> {
  using std::optional<T>::optional;
  using std::optional<T>::operator=;
};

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

namespace common::json::detail {

template <class T>
struct is_optional<formats::Omittable<T>> : std::true_type {};

template <class T>
struct Codec<formats::Omittable<T>> {
  static Result<void> read(Source& s, formats::Omittable<T>& out) {
    T v{};
    ORVELLA_TRY(read_any(s, v));
    out.emplace(std::move(v));
    return {};
  }
  static void write(Writer& w, const formats::Omittable<T>& v) {
    if (v) write_any(w, *v);
    else w.null();
  }
  static Value to_value(const formats::Omittable<T>& v) { return v ? value_of(*v) : Value(nullptr); }
};

template <class T>
struct Codec<formats::Nullable<T>> {
  static Result<void> read(Source& s, formats::Nullable<T>& out) {
    Kind k;
    ORVELLA_JSON_SET(k, s.peek());
    if (k == Kind::null) {
      out.reset();
      return s.read_null();
    }
    T v{};
    ORVELLA_TRY(read_any(s, v));
    out.emplace(std::move(v));
    return {};
  }
  static void write(Writer& w, const formats::Nullable<T>& v) {
    if (v) write_any(w, *v);
    else w.null();
  }
  static Value to_value(const formats::Nullable<T>& v) { return v ? value_of(*v) : Value(nullptr); }
};

}  // namespace common::json::detail
