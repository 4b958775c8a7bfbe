// The desktop's event log: bridge.log in the base data folder, one compact JSON
// object per line (members in byte order of their names, each with `event` and
// `timeMs`), rotated to bridge.previous.log once it holds 1 MiB. Writing is best
// effort: no caller sees a failure, but a line that cannot be written is said on
// standard error (the desktop's log, a warning), once until a line is written again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "bridge/link/control/status.hpp"
#include "common/async/watch.hpp"
#include "common/json/value.hpp"

namespace desktop::runtime {

using bridge::agent::BridgeStatus;

inline constexpr std::uintmax_t kRotateAt = 1048576;
inline constexpr const char* kPreviousLog = "bridge.previous.log";

// Milliseconds since 1970 for the wall clock (0 before 1970).
std::uint64_t time_ms();

// Appends `event` with `timeMs` set (objects only). The log's folder, and every
// folder between `base` and it, is created owner-only when missing and restricted
// again when it exists (common::files::create_private_dir); without a `base` only
// the log's own folder is the program's. `base` may be the log's folder itself (a
// data folder the user named), which is then left as it is when it exists.
void append_event(const std::filesystem::path& log, common::json::Value event,
                  const std::filesystem::path& base = {});

common::json::Value start_event(const std::string& server);
common::json::Value startup_failed_event(const std::string& error);
// The `bridge-status` event: the pairing code never goes into it.
common::json::Value status_event(const std::string& server, const BridgeStatus& status);

// Writes one line for the current status and one after every change it sees,
// until the writer is gone and nothing unseen is left (`base` as for append_event).
common::async::awaitable<void> log_status_changes(std::filesystem::path log, std::filesystem::path base,
                                                  std::string server,
                                                  common::async::WatchReceiver<BridgeStatus> status);

}  // namespace desktop::runtime
