// Two member kinds beyond std::optional, for records whose rules tell absence and
// null apart:
//   Omittable<T>: may be left out (then none); null is refused with T's own error.
//                 Declare it `defaulted`; it is written as null when none, or left
//                 out when the record says `omit_absent()`.
//   Nullable<T>:  null means none and is always written (null when none). Declared
//                 `required` it must be present; declared `defaulted` absence means
//                 none as well.
#pragma once

#include <optional>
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

namespace detail {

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
