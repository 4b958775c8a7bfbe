// Small text and encoding helpers used by the host's link and token formats.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host_formats::detail {

// Removes Unicode White_Space from both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// RFC 3986 percent-encoding that keeps only the unreserved characters; upper-case hex.
std::string percent_encode(std::string_view bytes);

// base64url (RFC 4648 section 5) without '=' padding.
std::string base64url_encode(std::string_view bytes);

// Strict base64url decoding without padding: refuses any byte outside the alphabet
// ('=' included), a length of 4n+1 and non-zero unused bits in the last symbol.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace host_formats::detail
