// Skipping a test because the machine lacks something (a GStreamer plugin, the
// test network namespace) is fine on a developer's machine, but must not let a
// broken machine pass: `scripts/test` sets ORVELLA_REQUIRE_ALL=1, which turns
// each such skip into a failure.
#pragma once

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace test_support {

inline bool everything_required() {
  const char* value = std::getenv("ORVELLA_REQUIRE_ALL");
  return value != nullptr && std::string_view(value) != "" && std::string_view(value) != "0";
}

}  // namespace test_support

// Use in a test body (or a helper macro expanded there) in place of GTEST_SKIP().
#define ORVELLA_SKIP_UNLESS_REQUIRED(reason)                                              \
  do {                                                                                    \
    if (::test_support::everything_required()) FAIL() << "required but missing: " << reason; \
    GTEST_SKIP() << reason;                                                               \
  } while (0)
