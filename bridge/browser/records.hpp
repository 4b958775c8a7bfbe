// The controlled browser's DevTools listing endpoints: /json/version and /json/list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/records/members.hpp"

namespace browser {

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

// One element of /json/list. Other members are skipped.
struct Target {
  std::string id;
  std::string type;
  std::string title;
  std::string url;
  std::optional<std::string> web_socket_debugger_url;

  static common::Result<std::vector<Target>> list_from_json(std::string_view body);

  friend bool operator==(const Target&, const Target&) = default;
};
constexpr auto describe(common::json::For<Target>) {
  using namespace common::json;
  return record<Target>("Target", required("id", &Target::id), required("type", &Target::type),
                        required("title", &Target::title), required("url", &Target::url),
                        optional("webSocketDebuggerUrl", &Target::web_socket_debugger_url))
      .skip_unknown();
}

}  // namespace browser
