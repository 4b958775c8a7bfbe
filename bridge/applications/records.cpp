#include "bridge/applications/records.hpp"

namespace applications {

std::string CatalogEntry::serialize() const { return common::json::to_text(*this); }

common::Result<std::optional<Identity>> Identity::from_json(std::string_view reply) {
  return common::json::from_text<std::optional<Identity>>(records::script_reply(reply));
}

common::Result<std::vector<Target>> Target::list_from_json(std::string_view body) {
  return common::json::from_text<std::vector<Target>>(body);
}

}  // namespace applications
