// The icon script's reply: one PNG data URL per application that has an icon,
// and the rules by which an icon is accepted into the application list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/formats/members.hpp"
#include "bridge/formats/stream_apps.hpp"

namespace bridge::application_icons {

struct Icon {
  std::string id;
  std::string icon;

  static common::Result<std::vector<Icon>> list_from_json(std::string_view reply);

  friend bool operator==(const Icon&, const Icon&) = default;
};
constexpr auto describe(common::json::For<Icon>) {
  using namespace common::json;
  return record<Icon>("Icon", required("id", &Icon::id), required("icon", &Icon::icon));
}

inline constexpr std::string_view icon_prefix = "data:image/png;base64,";  // exact case
inline constexpr std::size_t max_payload_chars = 10924;                    // Base64 after the prefix
inline constexpr std::size_t max_png_bytes = 8192;
inline constexpr std::uint32_t icon_side = 32;  // pixels, both ways

// Whether `data_url` is an acceptable icon: the prefix, canonical standard
// Base64 of at most `max_payload_chars` characters and `max_png_bytes` bytes,
// and a 32 x 32 PNG whose image data decodes to the end.
bool accept_icon(std::string_view data_url);

// Applies the icon script's output to `applications`: each accepted icon sets
// the `icon` of the first application with its id (a later one for the same
// id replaces it). Output that does not read, or lists more icons than there
// are applications, changes nothing; rejected icons are dropped silently.
void decode_png_icon(std::vector<stream_apps::Application>& applications, std::string_view output);

}  // namespace bridge::application_icons
