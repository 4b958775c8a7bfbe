// The distribution's Chromium for tests that drive a real browser: headless
// (unless told otherwise) with the rig's no-network flags, on a DevTools port
// of the test's choosing, with a profile folder of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/process/process.hpp"

namespace test_support {

inline constexpr const char* kChromium = "/usr/lib/chromium/chromium";

// Whether the browser is installed here.
bool chromium_installed();

// The flags every test browser gets: the rig's fixed set (headless unless
// `headless` is false) and, when the tests run as root, --no-sandbox, which
// Chromium needs there.
std::vector<std::string> chromium_flags(bool headless = true);

// A free port on 127.0.0.1, from the kernel.
std::uint16_t free_loopback_port();

// Starts Chromium on `port` with `profile`, the flags above, `extra` and
// about:blank. Dropping the Child ends the browser with its helpers.
common::process::Child start_chromium(const std::filesystem::path& profile, std::uint16_t port,
                                      const std::vector<std::string>& extra = {});

}  // namespace test_support
