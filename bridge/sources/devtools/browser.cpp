#include "bridge/sources/devtools/browser.hpp"

namespace bridge::browser {

common::Result<Version> Version::from_json(std::string_view body) { return common::json::from_text<Version>(body); }

}  // namespace bridge::browser
