#include "common/core/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace common::text {
namespace {

constexpr char32_t invalid = 0xFFFFFFFF;

// Decodes one scalar value at `i` and advances past it. On malformed input it
// advances past the maximal ill-formed subpart (at least one byte) and returns
// `invalid`.
char32_t next(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t need;
  char32_t c;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return invalid;
  }
  ++i;
  for (std::size_t k = 0; k < need; ++k) {
    if (i >= s.size()) return invalid;
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char min = k == 0 ? lo : 0x80;
    const unsigned char max = k == 0 ? hi : 0xBF;
    if (b < min || b > max) return invalid;  // this byte starts the next sequence
    c = (c << 6) | (b & 0x3F);
    ++i;
  }
  return c;
}

template <class Visit>  // Visit(char32_t scalar, std::size_t begin, std::size_t end) -> bool (go on)
void each(std::string_view s, Visit visit) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t begin = i;
    char32_t c = next(s, i);
    if (c == invalid) c = replacement_character;
    if (!visit(c, begin, i)) return;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (next(bytes, i) == invalid) return false;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = replacement_character;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t begin = i;
    if (next(bytes, i) == invalid)
      append_utf8(out, replacement_character);
    else
      out.append(bytes.substr(begin, i - begin));
  }
  return out;
}

std::string from_utf16_lossy(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
      ++i;
    } else {
      append_utf8(out, u);  // a lone surrogate becomes U+FFFD there
    }
  }
  return out;
}

std::u16string to_utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  each(utf8, [&](char32_t c, std::size_t, std::size_t) {
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    return true;
  });
  return out;
}

std::size_t scalar_count(std::string_view utf8) {
  std::size_t n = 0;
  each(utf8, [&](char32_t, std::size_t, std::size_t) { return ++n, true; });
  return n;
}

std::size_t utf16_length(std::string_view utf8) {
  std::size_t n = 0;
  each(utf8, [&](char32_t c, std::size_t, std::size_t) { return n += c >= 0x10000 ? 2 : 1, true; });
  return n;
}

std::string_view cut_to_scalars(std::string_view utf8, std::size_t n) {
  std::size_t count = 0, end = 0;
  each(utf8, [&](char32_t, std::size_t, std::size_t stop) {
    if (count == n) return false;
    ++count;
    end = stop;
    return true;
  });
  return utf8.substr(0, end);
}

std::string_view cut_to_utf16(std::string_view utf8, std::size_t n) {
  std::size_t units = 0, end = 0;
  each(utf8, [&](char32_t c, std::size_t, std::size_t stop) {
    const std::size_t width = c >= 0x10000 ? 2 : 1;
    if (units + width > n) return false;
    units += width;
    end = stop;
    return true;
  });
  return utf8.substr(0, end);
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view utf8) {
  std::size_t start = utf8.size();
  each(utf8, [&](char32_t c, std::size_t begin, std::size_t) {
    if (is_white_space(c)) return true;
    start = begin;
    return false;
  });
  return utf8.substr(start);
}

std::string_view trim_end(std::string_view utf8) {
  std::size_t end = 0;
  each(utf8, [&](char32_t c, std::size_t, std::size_t stop) {
    if (!is_white_space(c)) end = stop;
    return true;
  });
  return utf8.substr(0, end);
}

std::string_view trim(std::string_view utf8) { return trim_end(trim_start(utf8)); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string to_lower(std::string_view utf8) {
  const std::string valid = decode_utf8_lossy(utf8);
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace common::text
