#include "bridge/formats/native_dialogs.hpp"

namespace bridge::native_dialogs {

common::Result<External> External::from_json(std::string_view payload) {
  return common::json::from_text<External>(payload);
}

common::Result<void> check_external_id(const External& request) {
  if (request.id < 1 || request.id > members::max_safe_integer) return common::fail("invalid external request");
  return {};
}

bool text_fits(std::string_view text) { return members::units(text) <= directories::max_path_units; }

bool message_id_matches(const Value& message, const Uuid& id) {
  if (!message.is_object()) return false;
  const auto member = message.find("id");
  return member != message.end() && member->is_string() && member->get<std::string>() == id.to_string();
}

}  // namespace bridge::native_dialogs
