#include "bridge/formats/application_icons.hpp"

namespace bridge::application_icons {

common::Result<std::vector<Icon>> Icon::list_from_json(std::string_view reply) {
  return common::json::from_text<std::vector<Icon>>(members::script_reply(reply));
}

}  // namespace bridge::application_icons
