// The controlled browser's /json/version: the browser-level DevTools address.
// Its /json/list is read as devtools::BrowserTarget.
#pragma once

#include <string>
#include <string_view>

#include "bridge/formats/members.hpp"

namespace bridge::browser {

struct Version {
  std::string web_socket_debugger_url;

  static common::Result<Version> from_json(std::string_view body);

  friend bool operator==(const Version&, const Version&) = default;
};
constexpr auto describe(common::json::For<Version>) {
  using namespace common::json;
  return record<Version>("Version", required("webSocketDebuggerUrl", &Version::web_socket_debugger_url))
      .skip_unknown();
}

}  // namespace bridge::browser
