// The Node inspector's /json/list of an Electron main process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/records/members.hpp"

namespace inspector {

// One element of /json/list. Other members are skipped.
struct Target {
  std::string id;
  std::string type;
  std::optional<std::string> web_socket_debugger_url;

  static common::Result<std::vector<Target>> list_from_json(std::string_view body);

  friend bool operator==(const Target&, const Target&) = default;
};
constexpr auto describe(common::json::For<Target>) {
  using namespace common::json;
  return record<Target>("Target", required("id", &Target::id), required("type", &Target::type),
                        optional("webSocketDebuggerUrl", &Target::web_socket_debugger_url))
      .skip_unknown();
}

}  // namespace inspector
