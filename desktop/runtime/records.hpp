// The shell's own records: its settings file and the panel's snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.hpp"

namespace runtime {

using common::json::Uuid;
using common::json::Value;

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

enum class ServiceState { starting, online, reconnecting, stopped };
constexpr auto describe(common::json::For<ServiceState>) {
  using namespace common::json;
  return enumeration<ServiceState>("ServiceState", choice("starting", ServiceState::starting),
                                   choice("online", ServiceState::online),
                                   choice("reconnecting", ServiceState::reconnecting),
                                   choice("stopped", ServiceState::stopped));
}

// The state as a JSON string value.
Value to_value(ServiceState state);

// The pairing code on show and its expiry (milliseconds since the epoch).
struct Pairing {
  std::string code;
  std::uint64_t expires_at = 0;

  friend bool operator==(const Pairing&, const Pairing&) = default;
};
constexpr auto describe(common::json::For<Pairing>) {
  using namespace common::json;
  return record<Pairing>("Pairing", required("code", &Pairing::code), required("expiresAt", &Pairing::expires_at));
}

struct BridgeStatus {
  bool paired = false;
  std::optional<Pairing> pairing;
  std::optional<Uuid> connection_id;
  ServiceState service = ServiceState::starting;
  std::optional<std::string> error;

  // Compact text, every member written (null when none).
  std::string serialize() const;

  friend bool operator==(const BridgeStatus&, const BridgeStatus&) = default;
};
constexpr auto describe(common::json::For<BridgeStatus>) {
  using namespace common::json;
  return record<BridgeStatus>("BridgeStatus", required("paired", &BridgeStatus::paired),
                              optional("pairing", &BridgeStatus::pairing),
                              optional("connectionId", &BridgeStatus::connection_id),
                              required("service", &BridgeStatus::service), optional("error", &BridgeStatus::error));
}

// The panel's view model, the result of its `snapshot` command.
struct Snapshot {
  std::string product_name;
  std::string server;
  std::string name;
  std::string version;
  bool autostart = false;
  BridgeStatus status;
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

}  // namespace runtime
