#include "bridge/formats/styles.hpp"

namespace bridge::styles {

common::Result<Header> Header::from_json_value(const Value& value) { return common::json::from_value<Header>(value); }

common::Result<std::vector<Resource>> Resource::list_from_json_value(const Value& value) {
  return common::json::from_value<std::vector<Resource>>(value);
}

common::Result<std::vector<Patch>> Patch::list_from_json_value(const Value& value) {
  return common::json::from_value<std::vector<Patch>>(value);
}

Value Patch::list_to_json_value(std::vector<Patch> patches) {
  Value list = Value::array();
  for (auto& p : patches)
    list.push_back(Value{{"nodeId", p.node_id}, {"css", std::move(p.css)}, {"media", std::move(p.media)},
                         {"disabled", p.disabled}});
  return list;
}

common::Result<Value> parse_styles(const Value& sheets) {
  auto patches = Patch::list_from_json_value(sheets);
  if (!patches) return std::move(patches).error();
  const auto invalid = [] { return common::fail("invalid styles"); };
  if (patches->size() > max_patches) return invalid();
  std::size_t css_units = 0;
  for (const auto& p : *patches)
    if (p.node_id > members::max_safe_integer || members::units(p.media) > max_media_units) return invalid();
  for (const auto& p : *patches) css_units += members::units(p.css);
  if (css_units > max_css_units) return invalid();
  return Patch::list_to_json_value(std::move(*patches));
}

Value styles_message(const Uuid& stream, Value sheets) {
  return Value{{"type", "styles"}, {"stream", stream.to_string()}, {"sheets", std::move(sheets)}};
}

}  // namespace bridge::styles
