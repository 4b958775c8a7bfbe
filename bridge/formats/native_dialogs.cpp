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
