// The bridge's log lines: the common::log front end, with targets of the
// bridge's own under the desktop's. The desktop program starts the log; before
// that (and in a test) nothing is written.
//
// A line says which step failed and why, never with a secret or the page's
// content in it: an error's sentences are cut at their first quote, where the
// readers below begin to cite what they read ("invalid type: string \"…").
#pragma once

#include <string>
#include <string_view>

#include "common/core/error.hpp"

namespace bridge::log {

// The desktop's target; the bridge's own are under it.
inline constexpr const char* kDesktop = "orvella_desktop";
inline constexpr const char* kCapture = "orvella_desktop::capture";
inline constexpr const char* kDevTools = "orvella_desktop::devtools";

// The filter the desktop's log starts with when the filter variable is unset
// or does not parse.
inline constexpr const char* kDefaultFilter = "orvella_desktop=info";

// The chain of `error` as a log line gives it: the message, then the causes
// from the nearest, joined with ": ", each cut before its first quote or
// backquote (the cut marked "…").
std::string causes(const common::Error& error);

// A warning under `target`: `message`, then the field error=<causes>.
void failed(std::string_view target, std::string_view message, const common::Error& error);

}  // namespace bridge::log
