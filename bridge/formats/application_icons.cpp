#include "bridge/formats/application_icons.hpp"

#include <algorithm>

#include "common/core/encodings.hpp"
#include "common/image/png.hpp"

namespace bridge::application_icons {

common::Result<std::vector<Icon>> Icon::list_from_json(std::string_view reply) {
  return common::json::from_text<std::vector<Icon>>(members::script_reply(reply));
}

bool accept_icon(std::string_view data_url) {
  if (!data_url.starts_with(icon_prefix)) return false;
  const std::string_view payload = data_url.substr(icon_prefix.size());
  // Base64 is ASCII: a payload longer in bytes than allowed in characters either
  // is too long or holds a character that does not decode.
  if (payload.size() > max_payload_chars) return false;
  auto png = common::encoding::base64_decode(payload);
  if (!png.ok() || png->size() > max_png_bytes) return false;
  common::png::DecodeOptions options;
  options.layout = common::png::Layout::rgba;  // every bit depth decoded, row by row
  options.max_side = icon_side;                // a larger header is refused before any row
  options.keep_pixels = false;
  auto image = common::png::decode(*png, options);
  return image.ok() && image->width == icon_side && image->height == icon_side;
}

void decode_png_icon(std::vector<stream_apps::Application>& applications, std::string_view output) {
  auto icons = Icon::list_from_json(output);
  if (!icons.ok() || icons->size() > applications.size()) return;
  for (auto& icon : *icons) {
    if (!accept_icon(icon.icon)) continue;
    auto owner = std::find_if(applications.begin(), applications.end(),
                              [&](const stream_apps::Application& a) { return a.id == icon.id; });
    if (owner != applications.end()) owner->icon = std::move(icon.icon);
  }
}

}  // namespace bridge::application_icons
