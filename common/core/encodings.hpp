// Byte encodings: base64 (standard, padded; URL-safe, unpadded), RFC 3986
// percent-encoding and hexadecimal. Byte strings are held in std::string.
#pragma once

#include <string>
#include <string_view>

#include "common/core/error.hpp"

namespace common::encoding {

// RFC 4648 section 4 alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
// Strict: the padding must be present and the text canonical (unused low bits
// of the last symbol zero); no white space or other stray characters.
Result<std::string> base64_decode(std::string_view text);

// RFC 4648 section 5 alphabet (A-Z a-z 0-9 - _) without padding.
std::string base64url_encode(std::string_view bytes);
// Strict: refuses "=" and every other character outside the alphabet, a length
// of 4k+1, and non-zero unused low bits in the last symbol.
Result<std::string> base64url_decode(std::string_view text);

// Leaves only the RFC 3986 unreserved characters (A-Z a-z 0-9 - . _ ~); every
// other byte becomes "%XX" with upper-case hexadecimal digits.
std::string percent_encode(std::string_view bytes);

// Lower-case hexadecimal, two digits a byte.
std::string hex_encode(std::string_view bytes);
// Accepts either case; refuses an odd length and non-hexadecimal characters.
Result<std::string> hex_decode(std::string_view text);

}  // namespace common::encoding
