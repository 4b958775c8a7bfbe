// Log lines of the signalling and the event loop: a message and its fields as name=value,
// written through the spdlog logger named after the target ("tandry_host", ...). A target
// without a logger of its own gets one that shares the default logger's sinks.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/common.h>

namespace signaling_log {

inline constexpr std::string_view kHost = "tandry_host";
inline constexpr std::string_view kPeerSession = "tandry_host::peer_session";

using Field = std::pair<std::string_view, std::string_view>;

// "message name=value name=value"
std::string line(std::string_view message, std::initializer_list<Field> fields);

void write(spdlog::level::level_enum level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

}  // namespace signaling_log
