// Two member kinds beyond std::optional, for records whose rules tell absence and
// null apart:
//   Omittable<T>: may be left out (then none); null is refused with T's own error.
//                 Declare it `defaulted`; it is written as null when none, or left
//                 out when the record says `omit_absent()`.
//   Nullable<T>:  null means none and is always written (null when none). Declared
//                 `required` it must be present; declared `defaulted` absence means
//                 none as well.
// And a member kind of one's own that travels as a JSON string (a redacted
// secret, say): specialise `StringMember<T>` with
//   static T from_string(std::string text);      // a string read (std::string's errors)
//   static std::string_view written(const T& v); // what the text writers write
//   static std::string_view value(const T& v);   // what `to_value` holds
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/json/json.hpp"

namespace common::json {

template <class T>
struct Omittable : std::optional<T> {
  using std::optional<T>::optional;
  using std::optional<T>::operator=;

  friend bool operator==(const Omittable& a, const Omittable& b) {
    return static_cast<const std::optional<T>&>(a) == static_cast<const std::optional<T>&>(b);
  }
  friend bool operator==(const Omittable& a, const T& b) { return a.has_value() && *a == b; }
};

template <class T>
struct Nullable : std::optional<T> {
  using std::optional<T>::optional;
  using std::optional<T>::operator=;

  friend bool operator==(const Nullable& a, const Nullable& b) {
    return static_cast<const std::optional<T>&>(a) == static_cast<const std::optional<T>&>(b);
  }
  friend bool operator==(const Nullable& a, const T& b) { return a.has_value() && *a == b; }
};

// Unspecialised: T is no string member kind.
template <class T>
struct StringMember {};

namespace detail {

template <class T>
struct Codec<T, std::void_t<decltype(StringMember<T>::from_string(std::string()))>> {
  static Result<void> read(Source& s, T& out) {
    std::string text;
    ORVELLA_JSON_SET(text, read_string(s));
    out = StringMember<T>::from_string(std::move(text));
    return {};
  }
  static void write(Writer& w, const T& v) { w.string(StringMember<T>::written(v)); }
  static Value to_value(const T& v) { return Value(std::string(StringMember<T>::value(v))); }
};

// Omittable members count as optional for `omit_absent()`.
template <class T>
struct is_optional<Omittable<T>> : std::true_type {};

template <class O>
struct OptionalLikeWriter {
  static void write(Writer& w, const O& v) {
    if (v) write_any(w, *v);
    else w.null();
  }
  static Value to_value(const O& v) { return v ? value_of(*v) : Value(nullptr); }
};

template <class T>
struct Codec<Omittable<T>> : OptionalLikeWriter<Omittable<T>> {
  static Result<void> read(Source& s, Omittable<T>& out) {
    T v{};
    ORVELLA_TRY(read_any(s, v));
    out.emplace(std::move(v));
    return {};
  }
};

template <class T>
struct Codec<Nullable<T>> : OptionalLikeWriter<Nullable<T>> {
  static Result<void> read(Source& s, Nullable<T>& out) {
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
};

}  // namespace detail
}  // namespace common::json
