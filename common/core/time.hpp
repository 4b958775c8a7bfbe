// Wall-clock time: milliseconds since 1970 and RFC 3339 text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/core/error.hpp"

namespace common::time {

using SystemTime = std::chrono::sys_time<std::chrono::nanoseconds>;

SystemTime now();

// Milliseconds since 1970-01-01T00:00:00Z (negative before it; rounded down).
std::int64_t unix_ms(SystemTime t);
std::int64_t now_ms();

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00" in UTC: no fraction when the
// sub-second part is zero, else 3, 6 or 9 digits, the fewest that hold it exactly.
std::string rfc3339_utc(SystemTime t);

// Reads an RFC 3339 date-time with an offset ("Z" or "+HH:MM" / "-HH:MM"; "T" and "Z"
// in either case), a fraction of any length (kept to nanoseconds) and a leap second
// (counted as the next second). Checks the calendar (day of month, leap years).
Result<SystemTime> parse_rfc3339(std::string_view text);

}  // namespace common::time
