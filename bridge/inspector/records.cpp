#include "bridge/inspector/records.hpp"

namespace inspector {

common::Result<std::vector<Target>> Target::list_from_json(std::string_view body) {
  return common::json::from_text<std::vector<Target>>(body);
}

}  // namespace inspector
