#include "bridge/application_icons/records.hpp"

namespace application_icons {

common::Result<std::vector<Icon>> Icon::list_from_json(std::string_view reply) {
  return common::json::from_text<std::vector<Icon>>(records::script_reply(reply));
}

}  // namespace application_icons
