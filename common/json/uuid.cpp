#include "common/json/uuid.hpp"

#include <vector>

namespace common::json {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_with_urn(std::string_view s) {
  static constexpr std::string_view prefix = "urn:uuid:";
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The UTF-8 character that starts at s[i].
std::string_view char_at(std::string_view s, std::size_t i) {
  std::size_t n = 1;
  const auto c = static_cast<unsigned char>(s[i]);
  if (c >= 0xF0) n = 4;
  else if (c >= 0xE0) n = 3;
  else if (c >= 0xC0) n = 2;
  return s.substr(i, n);
}

}  // namespace

Result<Uuid> Uuid::parse(std::string_view text) {
  std::string_view s = text;
  std::size_t offset = 0;  // of `s` within `text`
  if (s.size() == 45 && starts_with_urn(s)) {
    s.remove_prefix(9);
    offset = 9;
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
    offset = 1;
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '-' && hex_value(s[i]) < 0)
      return fail("invalid character: found `" + std::string(char_at(s, i)) + "` at " + std::to_string(offset + i + 1));
  }
  std::string digits;
  if (s.find('-') == std::string_view::npos) {
    if (s.size() != 32) return fail("invalid length: found " + std::to_string(s.size()));
    digits = s;
  } else {
    std::vector<std::string_view> groups;
    std::size_t start = 0;
    for (;;) {
      const std::size_t dash = s.find('-', start);
      groups.push_back(s.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
      if (dash == std::string_view::npos) break;
      start = dash + 1;
    }
    if (groups.size() != 5) return fail("invalid group count: expected 5, found " + std::to_string(groups.size()));
    static constexpr std::size_t lengths[5] = {8, 4, 4, 4, 12};
    for (std::size_t g = 0; g < 5; ++g) {
      if (groups[g].size() != lengths[g])
        return fail("invalid group length in group " + std::to_string(g) + ": expected " +
                    std::to_string(lengths[g]) + ", found " + std::to_string(groups[g].size()));
      digits += groups[g];
    }
  }
  Uuid u;
  for (std::size_t i = 0; i < 16; ++i)
    u.bytes[i] = static_cast<std::uint8_t>(hex_value(digits[2 * i]) * 16 + hex_value(digits[2 * i + 1]));
  return u;
}

std::string Uuid::to_string() const {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[bytes[i] >> 4]);
    out.push_back(hex[bytes[i] & 0xF]);
  }
  return out;
}

}  // namespace common::json
