#include "bridge/formats/session.hpp"

#include <ostream>

#include "bridge/formats/dom/page_command.hpp"

namespace bridge::session::formats {

std::string_view mode_name(ApplicationMode mode) { return mode == ApplicationMode::dom ? "dom" : "stream"; }

common::Result<Command> Command::from_json_value(const Value& value) {
  return common::json::from_value<Command>(value);
}

std::ostream& operator<<(std::ostream& os, const Command& command) {
  return os << common::json::to_text(command);
}

bool is_page_message(const dom::formats::PageCommand& command) {
  if (std::holds_alternative<dom::formats::PageOperation>(command)) return false;
  const auto* tab = std::get_if<dom::formats::PageTab>(&command);
  return !tab || tab->kind != dom::formats::TabKind::open;
}

Value application_message(const Uuid& id, Value message) {
  return Value{{"type", "application-message"}, {"id", id.to_string()}, {"message", std::move(message)}};
}

Value application_ready(std::string_view application_id, ApplicationMode mode, bool dom) {
  return Value{{"type", "application-ready"},
               {"applicationId", std::string(application_id)},
               {"mode", std::string(mode_name(mode))},
               {"dom", dom}};
}

Value state_event(std::string_view text) {
  return Value{{"type", "state"}, {"state", "offline"}, {"message", members::cut_chars(text, max_message_chars)}};
}

Value error_message(std::string_view text) {
  return Value{{"type", "error"}, {"message", members::cut_chars(text, max_message_chars)}};
}

Value stream_applications(const std::vector<ApplicationEntry>& entries, const std::optional<Uuid>& catalog) {
  Value list = Value::array();
  std::size_t icon_bytes = 0;
  for (const auto& e : entries) {
    Value entry{{"id", e.id}, {"title", e.title}, {"pinned", e.pinned}, {"dom", e.dom}};
    if (e.icon && icon_bytes + e.icon->size() <= max_icon_bytes) {
      icon_bytes += e.icon->size();
      entry["icon"] = *e.icon;
    }
    list.push_back(std::move(entry));
  }
  Value message{{"type", "stream-applications"}, {"applications", std::move(list)}};
  if (catalog) message["catalog"] = catalog->to_string();
  return message;
}

bool is_pinned_match(std::string_view match_name) {
  std::string name = common::text::to_lower(match_name);
  while (name.size() >= 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  for (std::string_view pinned : {"microsoft edge", "google chrome", "claude", "chrome", "msedge"})
    if (name == pinned) return true;
  return false;
}

bool finishes_request(const Value& message) {
  const Value& type = members::member(message, "type");
  return type == Value("error") || type == Value("window-resized") || type == Value("application-ready") ||
         members::member(message, "state") == Value("offline");
}

UnreadableAnswer unreadable_answer(const Value& value, const common::Error& error) {
  std::optional<Uuid> reply_id;
  const Value& id = members::member(value, "id");
  if (id.is_string()) {
    auto parsed = Uuid::parse(id.get_ref<const std::string&>());
    if (parsed) reply_id = *parsed;
  }
  const Value& type = members::member(value, "type");
  const bool opening = type.is_string() && type.get_ref<const std::string&>() == "application-open";
  Value answer = opening ? state_event(error.message()) : error_message(error.message());
  if (!reply_id) return UnreadableAnswer{std::move(answer), std::nullopt, false};
  const bool finishes = finishes_request(answer);
  return UnreadableAnswer{application_message(*reply_id, std::move(answer)), reply_id, finishes};
}

}  // namespace bridge::session::formats
