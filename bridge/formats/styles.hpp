// External style sheets of a captured page: the DevTools sheet header, the
// resources a sheet references, the recorder's sheet patches and the "styles"
// message.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "bridge/formats/members.hpp"

namespace bridge::styles {

using common::json::Uuid;
using common::json::Value;

struct Header {
  std::string style_sheet_id;
  std::string frame_id;
  std::string source_url;
  bool is_inline = false;

  static common::Result<Header> from_json_value(const Value& value);
};
constexpr auto describe(common::json::For<Header>) {
  using namespace common::json;
  return record<Header>("Header", required("styleSheetId", &Header::style_sheet_id),
                        required("frameId", &Header::frame_id), required("sourceURL", &Header::source_url),
                        required("isInline", &Header::is_inline))
      .skip_unknown();
}

struct Resource {
  std::string url;
  std::string frame_id;

  static common::Result<std::vector<Resource>> list_from_json_value(const Value& value);
};
constexpr auto describe(common::json::For<Resource>) {
  using namespace common::json;
  return record<Resource>("Resource", required("url", &Resource::url), required("frameId", &Resource::frame_id));
}

struct Patch {
  std::uint64_t node_id = 0;
  std::string css;
  std::string media;
  bool disabled = false;

  static common::Result<std::vector<Patch>> list_from_json_value(const Value& value);
  static Value list_to_json_value(std::vector<Patch> patches);
};
constexpr auto describe(common::json::For<Patch>) {
  using namespace common::json;
  return record<Patch>("Patch", required("nodeId", &Patch::node_id), required("css", &Patch::css),
                       required("media", &Patch::media), required("disabled", &Patch::disabled));
}

inline constexpr std::size_t max_patches = 256;
inline constexpr std::size_t max_media_units = 4000;
inline constexpr std::size_t max_css_units = 12582912;

// Reads and checks the `sheets` of a styles payload (null when it has none):
// reader errors unchanged, a broken limit "invalid styles". Gives the patches
// written back as a generic array.
common::Result<Value> parse_styles(const Value& sheets);

// {"type":"styles","stream","sheets"}
Value styles_message(const Uuid& stream, Value sheets);

// The page's linked stylesheets by styleSheetId (byte order), at most 256,
// none inline or without a URL.
using SheetTable = std::map<std::string, Header>;
inline constexpr std::size_t max_sheets = 256;

// Follows a DevTools event ("CSS.styleSheetAdded", "CSS.styleSheetRemoved",
// "CSS.styleSheetChanged", "Page.loadEventFired"): whether the page's styles changed.
common::Result<bool> parse_sheet_event(SheetTable& table, std::string_view method, const Value& params);

// One read stylesheet.
struct Sheet {
  std::string text;
  std::string frame_id;
};
// {"<sourceURL>":{"text","frameId"},...} as compact JSON text.
std::string write_resources(const std::map<std::string, Sheet>& sheets);
// The MIME type a resource is inlined with, by its URL's extension; none: not inlined.
std::optional<std::string> mime_type(std::string_view url);

}  // namespace bridge::styles
