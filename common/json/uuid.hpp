// A 128-bit UUID with its text forms.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/core/error.hpp"

namespace common::json {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Accepts 32 hex digits, the hyphenated 8-4-4-4-12 form, that form in braces
  // or after "urn:uuid:" (digits and prefix in either case). The error message is
  // the reason alone ("invalid length: found 3").
  static Result<Uuid> parse(std::string_view text);
  // 36 lower-case characters, hyphenated 8-4-4-4-12.
  std::string to_string() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace common::json
