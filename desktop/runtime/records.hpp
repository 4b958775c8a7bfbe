// The shell's own records: its settings file and the panel's snapshot.
#pragma once

#include <string>
#include <string_view>

#include "bridge/link/control/status.hpp"
#include "common/json/json.hpp"

namespace desktop::runtime {

// The settings file: the service address the bridge was last started for.
struct Preferences {
  std::string server;

  static common::Result<Preferences> deserialize(std::string_view bytes);
  std::string serialize() const;

  friend bool operator==(const Preferences&, const Preferences&) = default;
};
constexpr auto describe(common::json::For<Preferences>) {
  using namespace common::json;
  return record<Preferences>("Preferences", required("server", &Preferences::server));
}

// The panel's view model, the result of its `snapshot` command.
struct Snapshot {
  std::string product_name;
  std::string server;
  std::string name;
  std::string version;
  bool autostart = false;
  bridge::agent::BridgeStatus status;
  bool visible = false;
  bool always_on_top = false;

  std::string to_json() const;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
constexpr auto describe(common::json::For<Snapshot>) {
  using namespace common::json;
  return record<Snapshot>("Snapshot", required("productName", &Snapshot::product_name),
                          required("server", &Snapshot::server), required("name", &Snapshot::name),
                          required("version", &Snapshot::version), required("autostart", &Snapshot::autostart),
                          required("status", &Snapshot::status), required("visible", &Snapshot::visible),
                          required("alwaysOnTop", &Snapshot::always_on_top));
}

}  // namespace desktop::runtime
