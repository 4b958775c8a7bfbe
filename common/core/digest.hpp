// SHA-256 digests of byte strings (held in std::string), raw or as hexadecimal.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace common {

// The 32-byte SHA-256 digest of the parts, taken one after the other (as if
// joined, without copying them together).
std::string sha256(std::initializer_list<std::string_view> parts);
inline std::string sha256(std::string_view bytes) { return sha256({bytes}); }

// The same digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::initializer_list<std::string_view> parts);
inline std::string sha256_hex(std::string_view bytes) { return sha256_hex({bytes}); }

}  // namespace common
