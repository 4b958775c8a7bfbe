#include "bridge/sources/devtools/browser.hpp"

namespace bridge::browser {

using common::Error;
using common::Result;

Result<Version> Version::from_json(std::string_view body) { return common::json::from_text<Version>(body); }

std::vector<Installation> installations() { return {}; }
std::vector<Installation> windows_installations(const Environment&) { return {}; }
std::vector<std::string> launch_arguments(std::uint16_t, std::optional<std::uint16_t>, std::optional<std::string>) {
  return {};
}
Result<common::net::Url> check_web_link(std::string_view) { return Error("not built yet"); }
Result<void> check_page_target(std::string_view, std::uint16_t, std::string_view) { return Error("not built yet"); }
Result<Tab> tab_debug_address(const platform::Process&, Target) { return Error("not built yet"); }
Result<std::optional<Tab>> page_tab(const platform::Process&, Target) { return Error("not built yet"); }
Result<std::vector<Tab>> collect_page_tabs(const platform::Process&, std::vector<Target>, bool) {
  return Error("not built yet");
}

}  // namespace bridge::browser
