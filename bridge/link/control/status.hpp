// The bridge's status as the agent and its device-command connections keep it
// and the panel shows it: the service state, the pairing code on show and the
// remote connection that is up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json/json.hpp"

namespace bridge::agent {

using common::json::Uuid;
using common::json::Value;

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

}  // namespace bridge::agent
