// Randomness from the operating system (getrandom), for identifiers and secrets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/core/error.hpp"

namespace common::random {

// Fills `out` with bytes from the kernel's generator (waits only until the
// generator is first seeded, at boot).
Result<void> fill(std::span<std::uint8_t> out);

// The helpers below treat a failure of the kernel's generator (which does not
// happen on a supported kernel) as fatal and end the process.

std::string bytes(std::size_t n);  // n random bytes
std::uint32_t u32();
std::uint64_t u64();

// A random (version 4, RFC 4122 variant) UUID: its 16 bytes and its canonical text
// (36 lower-case characters, hyphenated 8-4-4-4-12).
std::array<std::uint8_t, 16> uuid_v4_bytes();
std::string uuid_text(const std::array<std::uint8_t, 16>& bytes);
std::string uuid_v4();

// 2n lower-case hexadecimal characters encoding n random bytes.
std::string hex(std::size_t n);

}  // namespace common::random
