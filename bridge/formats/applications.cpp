#include "bridge/formats/applications.hpp"

namespace bridge::applications {

std::string CatalogEntry::serialize() const { return common::json::to_text(*this); }

common::Result<std::optional<Identity>> Identity::from_json(std::string_view reply) {
  return common::json::from_text<std::optional<Identity>>(members::script_reply(reply));
}

}  // namespace bridge::applications
