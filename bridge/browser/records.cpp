#include "bridge/browser/records.hpp"

namespace browser {

common::Result<Version> Version::from_json(std::string_view body) { return common::json::from_text<Version>(body); }

common::Result<std::vector<Target>> Target::list_from_json(std::string_view body) {
  return common::json::from_text<std::vector<Target>>(body);
}

}  // namespace browser
