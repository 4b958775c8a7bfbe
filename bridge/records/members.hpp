// Member kinds the desktop's service records need beyond the JSON layer's own:
// a secret text that never shows in a log line, an error or a debug print; a
// member that may be left out but is refused as null; a member that may be
// null or left out and is always written. Also the debug form of a record and
// the clean-up every helper-script reply gets before it is read.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "common/json/json.hpp"

#include <fmt/format.h>

namespace records {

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

// Given or left out; `null` is refused with the member type's own error.
// Declared with `common::json::defaulted`.
template <class T>
struct Omittable : std::optional<T> {
  using std::optional<T>::optional;
  using std::optional<T>::operator=;

  friend bool operator==(const Omittable& a, const Omittable& b) {
    return static_cast<const std::optional<T>&>(a) == static_cast<const std::optional<T>&>(b);
  }
  friend bool operator==(const Omittable& a, const T& b) { return a.has_value() && *a == b; }
};

// Left out or null both mean none; always written (null when none).
// Declared with `common::json::defaulted`.
template <class T>
struct Nullable : std::optional<T> {
  using std::optional<T>::optional;
  using std::optional<T>::operator=;

  friend bool operator==(const Nullable& a, const Nullable& b) {
    return static_cast<const std::optional<T>&>(a) == static_cast<const std::optional<T>&>(b);
  }
  friend bool operator==(const Nullable& a, const T& b) { return a.has_value() && *a == b; }
};

// The compact text of a record with every secret in it written as "<redacted>":
// what debug prints and test failures show.
template <class T>
std::string debug_text(const T& record);

// A helper script's reply as it is read: every leading U+FEFF removed, then
// Unicode white space at both ends.
std::string_view script_reply(std::string_view text);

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

}  // namespace records

template <>
struct fmt::formatter<records::Secret> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const records::Secret&, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(records::Secret::redacted, ctx);
  }
};

namespace common::json::detail {

template <>
struct Codec<records::Secret> {
  static Result<void> read(Source& s, records::Secret& out) {
    std::string v;
    ORVELLA_JSON_SET(v, read_string(s));
    out = records::Secret(std::move(v));
    return {};
  }
  static void write(Writer& w, const records::Secret& v) {
    w.string(records::detail::redacting() ? records::Secret::redacted : std::string_view(v.reveal()));
  }
  static Value to_value(const records::Secret& v) { return Value(v.reveal()); }
};

template <class T>
struct is_optional<records::Omittable<T>> : std::true_type {};

template <class T>
struct Codec<records::Omittable<T>> {
  static Result<void> read(Source& s, records::Omittable<T>& out) {
    T v{};
    ORVELLA_TRY(read_any(s, v));
    out.emplace(std::move(v));
    return {};
  }
  static void write(Writer& w, const records::Omittable<T>& v) {
    if (v) write_any(w, *v);
    else w.null();
  }
  static Value to_value(const records::Omittable<T>& v) { return v ? value_of(*v) : Value(nullptr); }
};

template <class T>
struct Codec<records::Nullable<T>> {
  static Result<void> read(Source& s, records::Nullable<T>& out) {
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
  static void write(Writer& w, const records::Nullable<T>& v) {
    if (v) write_any(w, *v);
    else w.null();
  }
  static Value to_value(const records::Nullable<T>& v) { return v ? value_of(*v) : Value(nullptr); }
};

}  // namespace common::json::detail
