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

namespace bridge::styles {

common::Result<bool> parse_sheet_event(SheetTable& table, std::string_view method, const Value& params) {
  const auto sheet_id = [&]() -> const std::string* {
    if (!params.is_object()) return nullptr;
    const auto id = params.find("styleSheetId");
    return id != params.end() && id->is_string() ? id->get_ptr<const std::string*>() : nullptr;
  };
  if (method == "CSS.styleSheetAdded") {
    static const Value missing;
    const Value& header_value = params.is_object() && params.contains("header") ? params.at("header") : missing;
    auto header = Header::from_json_value(header_value);
    if (!header) return std::move(header).error();
    if (header->is_inline || header->source_url.empty()) return false;
    if (!table.contains(header->style_sheet_id) && table.size() >= max_sheets) return false;
    std::string key = header->style_sheet_id;
    table.insert_or_assign(std::move(key), std::move(*header));
    return true;
  }
  if (method == "CSS.styleSheetRemoved") {
    const std::string* id = sheet_id();
    return id != nullptr && table.erase(*id) > 0;
  }
  if (method == "CSS.styleSheetChanged") {
    const std::string* id = sheet_id();
    return id != nullptr && table.contains(*id);
  }
  return method == "Page.loadEventFired";
}

std::string write_resources(const std::map<std::string, Sheet>& sheets) {
  // Written by hand: `text` must come before `frameId`.
  std::string out = "{";
  bool first = true;
  for (const auto& [url, sheet] : sheets) {
    if (!first) out += ',';
    first = false;
    out += Value(url).dump(-1, ' ', false, Value::error_handler_t::replace);
    out += ":{\"text\":";
    out += Value(sheet.text).dump(-1, ' ', false, Value::error_handler_t::replace);
    out += ",\"frameId\":";
    out += Value(sheet.frame_id).dump(-1, ' ', false, Value::error_handler_t::replace);
    out += '}';
  }
  out += '}';
  return out;
}

std::optional<std::string> mime_type(std::string_view url) {
  // An absolute URL: a scheme, then the path's last segment decides.
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;  // no path
    rest.remove_prefix(slash);
  }
  const std::string_view path = rest.substr(rest.rfind('/') == std::string_view::npos ? 0 : rest.rfind('/'));
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string ext = common::text::ascii_lower(path.substr(dot + 1));
  static const std::map<std::string, std::string, std::less<>> types = {
      {"avif", "image/avif"}, {"gif", "image/gif"},     {"jpeg", "image/jpeg"}, {"jpg", "image/jpeg"},
      {"png", "image/png"},   {"svg", "image/svg+xml"}, {"webp", "image/webp"}, {"otf", "font/otf"},
      {"ttf", "font/ttf"},    {"woff", "font/woff"},    {"woff2", "font/woff2"}};
  const auto it = types.find(ext);
  if (it == types.end()) return std::nullopt;
  return it->second;
}

}  // namespace bridge::styles
