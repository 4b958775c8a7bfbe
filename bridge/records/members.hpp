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
#include "common/json/members.hpp"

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

using common::json::Nullable;
using common::json::Omittable;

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

}  // namespace common::json::detail
