// Pieces of the text sync that need no accessibility bus.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/error.hpp"
#include "platform/session_services.hpp"

namespace tandry_platform {

// Whether a name (class, id, accessible name, application) names a terminal:
// it contains one of the terminal words once its ASCII letters are lowered.
bool is_terminal_name(std::string_view name);

// The result for one field's text: multi-line when it holds a line feed or a
// carriage return, append-only when multi-line and at least 1,025 bytes long.
TextSyncInfo text_sync_info(std::string text, bool is_password = false);

// Runs `job` on the one thread that talks to the accessibility library (which
// is not thread-safe), waiting at most `limit` for it. False when it did not
// finish in time (it still runs to its end) or the thread could not start.
// When the library could not reach its bus at its start, `job` is not run
// (any call into the library would end the process) and the result is true.
bool on_accessibility_thread(std::function<void()> job, std::chrono::milliseconds limit);

}  // namespace tandry_platform
