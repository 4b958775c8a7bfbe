// Window resume tokens: "tnwin:" + base64url(JSON payload), handed to the controller
// for each capture source so that it can name the same screen or window again later.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace window_token {

struct WindowResumeTokenPayload {
  std::string kind;  // "screen" or "window"
  std::string id;    // "screen:0:0", "window:<handle>:0"
  std::optional<std::string> title;
  std::optional<std::string> app_name;         // JSON member appName
  std::optional<std::string> executable_name;  // JSON member executableName
  std::optional<std::uint32_t> pid;

  friend bool operator==(const WindowResumeTokenPayload&, const WindowResumeTokenPayload&) = default;
};

inline constexpr std::string_view kPrefix = "tnwin:";

// The payload as compact JSON in member order, absent members left out.
std::string payload_json(const WindowResumeTokenPayload& payload);

std::string encode(const WindowResumeTokenPayload& payload);

// The payload of a valid token; nothing for any malformed text.
std::optional<WindowResumeTokenPayload> decode(std::string_view token);

}  // namespace window_token
