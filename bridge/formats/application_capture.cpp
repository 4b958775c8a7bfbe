#include "bridge/formats/application_capture.hpp"

namespace bridge::application_capture::formats {

common::Result<Operation> Operation::from_json_value(const Value& value) {
  return common::json::from_value<Operation>(value);
}

Value operation_result(const Uuid& id, bool ok, std::string_view message) {
  return Value{{"type", "operation-result"},
               {"id", id.to_string()},
               {"ok", ok},
               {"message", ok ? std::string() : members::cut_chars(message, 500)}};
}

Value operation_result(const OperationAnswer& answer) {
  return operation_result(answer.id, answer.ok, answer.message ? std::string_view(*answer.message) : std::string_view());
}

std::optional<OperationResult> read_operation_result(const Value& message) {
  if (members::member(message, "type") != Value("operation-result")) return std::nullopt;
  OperationResult result;
  const Value& id = members::member(message, "id");
  if (id.is_string()) result.id = id.get<std::string>();
  const Value& ok = members::member(message, "ok");
  result.ok = ok.is_boolean() && ok.get<bool>();
  const Value& text = members::member(message, "message");
  if (text.is_string()) result.message = text.get<std::string>();
  return result;
}

Value tabs_message(std::string_view active, const std::vector<Tab>& tabs) {
  Value list = Value::array();
  for (const auto& t : tabs)
    list.push_back(Value{{"id", t.id}, {"kind", t.browser ? "browser" : "application"}, {"site", ""}, {"title", t.title}});
  return Value{{"type", "tabs"}, {"active", std::string(active)}, {"tabs", std::move(list)}};
}

Value reset_message(const Uuid& stream) { return Value{{"type", "reset"}, {"stream", stream.to_string()}}; }

}  // namespace bridge::application_capture::formats
