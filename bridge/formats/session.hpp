// The bridge level of the workspace protocol: the commands a viewer sends to a
// session and the messages a session answers with. A viewer's command is read
// into a Command once, where it arrives as JSON (the gateway builds its own
// typed); messages leave as generic objects (members sorted by name).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/formats/dom/page_command.hpp"
#include "bridge/formats/members.hpp"

namespace bridge::session::formats {

using common::json::Uuid;
using common::json::Value;

enum class ApplicationMode { stream, dom };
constexpr auto describe(common::json::For<ApplicationMode>) {
  using namespace common::json;
  return enumeration<ApplicationMode>("ApplicationMode", choice("stream", ApplicationMode::stream),
                                      choice("dom", ApplicationMode::dom));
}
std::string_view mode_name(ApplicationMode mode);

struct DiscoverApps {
  bool refresh = false;
  std::optional<Uuid> catalog;
  friend bool operator==(const DiscoverApps&, const DiscoverApps&) = default;
};
struct ApplicationOpen {
  Uuid id;
  std::string application_id;
  ApplicationMode mode = ApplicationMode::stream;
  friend bool operator==(const ApplicationOpen&, const ApplicationOpen&) = default;
};
struct ApplicationInput {
  Uuid id;
  Value command;  // a page-level command; the session reads it into a dom::formats::PageCommand
  friend bool operator==(const ApplicationInput&, const ApplicationInput&) = default;
};
struct ApplicationDetach {
  Uuid id;
  friend bool operator==(const ApplicationDetach&, const ApplicationDetach&) = default;
};

constexpr auto describe(common::json::For<DiscoverApps>) {
  using namespace common::json;
  return record<DiscoverApps>("Command::DiscoverApps", required("refresh", &DiscoverApps::refresh),
                              optional("catalog", &DiscoverApps::catalog));
}
constexpr auto describe(common::json::For<ApplicationOpen>) {
  using namespace common::json;
  return record<ApplicationOpen>("Command::ApplicationOpen", required("id", &ApplicationOpen::id),
                                 required("applicationId", &ApplicationOpen::application_id),
                                 required("mode", &ApplicationOpen::mode));
}
constexpr auto describe(common::json::For<ApplicationInput>) {
  using namespace common::json;
  return record<ApplicationInput>("Command::ApplicationInput", required("id", &ApplicationInput::id),
                                  required("command", &ApplicationInput::command));
}
constexpr auto describe(common::json::For<ApplicationDetach>) {
  using namespace common::json;
  return record<ApplicationDetach>("Command::ApplicationDetach", required("id", &ApplicationDetach::id));
}

// One viewer command, tagged by `type`.
struct Command : std::variant<DiscoverApps, ApplicationOpen, ApplicationInput, ApplicationDetach> {
  using variant::variant;
  using variant::operator=;

  static common::Result<Command> from_json_value(const Value& value);

  // Compact JSON text, for test failures.
  friend std::ostream& operator<<(std::ostream& os, const Command& command);
};
constexpr auto describe(common::json::For<Command>) {
  using namespace common::json;
  return tagged<Command>("Command", "type", alternative<DiscoverApps>("discover-apps"),
                         alternative<ApplicationOpen>("application-open"),
                         alternative<ApplicationInput>("application-input"),
                         alternative<ApplicationDetach>("application-detach"));
}

// Longest text put into the `message` of an "error" or "state" message.
inline constexpr std::size_t max_message_chars = 500;

// True when `command` is one of the page-level commands a viewer may send into
// an opened application: any but "open" and "operation", the capture's own.
bool is_page_message(const dom::formats::PageCommand& command);

// {"type":"application-message","id":…,"message":…}
Value application_message(const Uuid& id, Value message);
// {"type":"application-ready","applicationId":…,"mode":…,"dom":…}
Value application_ready(std::string_view application_id, ApplicationMode mode, bool dom);
// {"type":"state","state":"offline","message":…}, the text cut to 500 characters.
Value state_event(std::string_view text);
// {"type":"error","message":…}, the text cut to 500 characters.
Value error_message(std::string_view text);

// One entry of "stream-applications".
struct ApplicationEntry {
  std::string id;
  std::string title;
  bool pinned = false;
  bool dom = false;
  std::optional<std::string> icon;  // PNG data URL
};

// Most bytes of icons one "stream-applications" message carries.
inline constexpr std::size_t max_icon_bytes = 2097152;

// "stream-applications" with the entries in order; an icon is carried only
// while the icons taken so far plus this one stay within `max_icon_bytes`.
Value stream_applications(const std::vector<ApplicationEntry>& entries, const std::optional<Uuid>& catalog);

// Whether an application with this catalog match name is pinned in listings.
bool is_pinned_match(std::string_view match_name);

// Whether a message of one stream (the `message` of its "application-message")
// finishes the request that stream waits on: an "error", "window-resized",
// "application-ready" or the "offline" state.
bool finishes_request(const Value& message);

// The answer to a queued value that does not read as a Command: "state"
// "offline" when its `type` was "application-open", else "error", carrying the
// read error's text; wrapped in an "application-message" when its `id` is UUID
// text, and then told as a message of that stream.
struct UnreadableAnswer {
  Value message;               // as it goes to the viewer
  std::optional<Uuid> stream;  // the `id` it is wrapped with
  bool finishes = false;       // finishes_request of the wrapped answer
  friend bool operator==(const UnreadableAnswer&, const UnreadableAnswer&) = default;
};
UnreadableAnswer unreadable_answer(const Value& value, const common::Error& error);

}  // namespace bridge::session::formats
