// The icon script's reply: one PNG data URL per application that has an icon.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bridge/formats/members.hpp"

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

}  // namespace bridge::application_icons
