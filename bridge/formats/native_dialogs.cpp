#include "bridge/formats/native_dialogs.hpp"

namespace bridge::native_dialogs {
namespace {

bool other_target(const std::optional<std::string>& given, std::string_view target_id) {
  return given && *given != target_id;
}

}  // namespace

common::Result<void> check_file_request(const Picker<files::Options>& request, std::string_view target_id) {
  if (members::units(request.options.accept) > files::max_accept_units || other_target(request.target_id, target_id))
    return common::fail("invalid native file request");
  return {};
}

common::Result<void> check_directory_request(const Picker<directories::Options>& request,
                                             std::string_view target_id) {
  const auto& path = request.options.default_path;
  if ((path && members::units(*path) > directories::max_path_units) || other_target(request.target_id, target_id))
    return common::fail("invalid native directory request");
  return {};
}

common::Result<External> External::from_json(std::string_view payload) {
  return common::json::from_text<External>(payload);
}

common::Result<void> check_external_id(const External& request) {
  if (request.id < 1 || request.id > members::max_safe_integer) return common::fail("invalid external request");
  return {};
}

Value open_external_message(const Uuid& stream, const External& request) {
  return Value{{"type", "bridge-open-external"}, {"id", request.id}, {"stream", stream.to_string()}, {"url", request.url}};
}

}  // namespace bridge::native_dialogs

namespace bridge::native_dialogs {

bool text_fits(std::string_view text) { return members::units(text) <= directories::max_path_units; }

common::Result<Uuid> opened_request_id(const std::vector<Value>& messages) {
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    const auto event = m.find("event");
    const auto type = m.find("type");
    const auto view = m.find("view");
    const bool opens = (event != m.end() && event->is_string() && *event == "open") ||
                       (type != m.end() && type->is_string() && *type == "directory-picker" && view != m.end() &&
                        view->is_object());
    if (!opens) continue;
    const auto id = m.find("id");
    if (id != m.end() && id->is_string())
      if (auto parsed = Uuid::parse(id->get<std::string>())) return *parsed;
    break;
  }
  return common::fail("选择请求创建失败。");
}

bool message_id_matches(const Value& message, const Uuid& id) {
  if (!message.is_object()) return false;
  const auto member = message.find("id");
  return member != message.end() && member->is_string() && member->get<std::string>() == id.to_string();
}

}  // namespace bridge::native_dialogs
