#include "bridge/formats/dialogs.hpp"

namespace bridge::dialogs {
namespace {

std::string cut_member(const Value& params, std::string_view name, std::size_t chars) {
  const Value& v = members::member(params, name);
  return v.is_string() ? members::cut_chars(v.get_ref<const std::string&>(), chars) : std::string();
}

}  // namespace

common::Result<Reply> Reply::from_json_value(const Value& value) { return common::json::from_value<Reply>(value); }

common::Result<Value> dialog_object(const Uuid& id, const Value& params) {
  const Value& type = members::member(params, "type");
  if (!type.is_string()) return common::fail("invalid dialog");
  const auto& kind = type.get_ref<const std::string&>();
  if (kind != "alert" && kind != "confirm" && kind != "prompt" && kind != "beforeunload")
    return common::fail("invalid dialog");
  return Value{{"defaultPrompt", cut_member(params, "defaultPrompt", 1000)},
               {"id", id.to_string()},
               {"kind", kind},
               {"message", cut_member(params, "message", 10000)}};
}

Value dialog_message(const Uuid& stream, Value dialog) {
  return Value{{"type", "dialog"}, {"stream", stream.to_string()}, {"dialog", std::move(dialog)}};
}

}  // namespace bridge::dialogs
