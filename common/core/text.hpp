// Unicode text helpers over UTF-8 held in std::string / std::string_view.
//
// Malformed UTF-8 is read the way the WHATWG Encoding Standard (and Rust's
// from_utf8_lossy) reads it: each maximal ill-formed subpart counts as one
// U+FFFD. Counting and cutting functions apply that rule too, so their results
// agree with what decode_utf8_lossy would give.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common::text {

inline constexpr char32_t replacement_character = U'\uFFFD';

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every maximal ill-formed subpart replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of `c` (U+FFFD for a surrogate or a value above U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// UTF-16 <-> UTF-8. An unpaired surrogate becomes U+FFFD.
std::string from_utf16_lossy(std::u16string_view units);
std::u16string to_utf16(std::string_view utf8);

// Number of Unicode scalar values and of UTF-16 code units.
std::size_t scalar_count(std::string_view utf8);
std::size_t utf16_length(std::string_view utf8);

// The longest prefix holding at most `n` scalar values / at most `n` UTF-16 code
// units. A character never gets split: one that needs a surrogate pair is left
// out whole when only one unit is left.
std::string_view cut_to_scalars(std::string_view utf8, std::size_t n);
std::string_view cut_to_utf16(std::string_view utf8, std::size_t n);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Removes White_Space characters at both ends / at the start / at the end.
std::string_view trim(std::string_view utf8);
std::string_view trim_start(std::string_view utf8);
std::string_view trim_end(std::string_view utf8);

// Lowers only the ASCII letters A-Z; every other byte is kept.
std::string ascii_lower(std::string_view text);
bool equals_ascii_case_insensitive(std::string_view a, std::string_view b);

// Full Unicode lower-casing (language-independent rules, including final sigma
// and characters that lower to several). Malformed input is decoded lossily first.
std::string to_lower(std::string_view utf8);

}  // namespace common::text
