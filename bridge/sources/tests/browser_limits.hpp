// The limits of a test's DevTools session with a real Chromium. The product's
// 10 s for a connection or a command is what a user is promised; a test that is
// not about that limit waits longer, scaled by the machine's time factor, since
// a suite that runs several browsers side by side can starve one for seconds.
#pragma once

#include <chrono>

#include "bridge/sources/devtools/cdp.hpp"
#include "tests/support/eventually.hpp"

namespace test_support {

inline bridge::cdp::Limits browser_limits() {
  bridge::cdp::Limits limits;
  limits.connect = std::chrono::duration_cast<std::chrono::milliseconds>(scaled(std::chrono::seconds(30)));
  limits.command = std::chrono::duration_cast<std::chrono::milliseconds>(scaled(std::chrono::seconds(30)));
  return limits;
}

}  // namespace test_support
