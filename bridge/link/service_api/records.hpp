// The devices endpoint: registration and unpairing bodies and the reply.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/formats/members.hpp"

namespace bridge::service_api {

using common::json::Uuid;

struct Device {
  Uuid id;
  std::string name;

  static common::Result<Device> deserialize(std::string_view body);

  friend bool operator==(const Device&, const Device&) = default;
};
constexpr auto describe(common::json::For<Device>) {
  using namespace common::json;
  return record<Device>("Device", required("id", &Device::id), required("name", &Device::name));
}

// The reply of the devices endpoint and of the cloud registration endpoint.
// A member left out is not stated; none may be null.
struct DeviceResult {
  members::Omittable<bool> paired;
  members::Omittable<Device> device;
  members::Omittable<std::vector<Device>> devices;

  static common::Result<DeviceResult> deserialize(std::string_view body);

  friend bool operator==(const DeviceResult&, const DeviceResult&) = default;
};
constexpr auto describe(common::json::For<DeviceResult>) {
  using namespace common::json;
  return record<DeviceResult>("DeviceResult", defaulted("paired", &DeviceResult::paired),
                              defaulted("device", &DeviceResult::device),
                              defaulted("devices", &DeviceResult::devices));
}

// The body sent to the devices endpoint or the cloud registration endpoint.
class DeviceRequest {
public:
  // {"type":"register","id":...}: a cloud computer registers itself.
  static DeviceRequest cloud_registration(const Uuid& id);
  // {"type":"register","id":...,"name":...,"code":...}: registration with a pairing code.
  static DeviceRequest registration(const Uuid& id, std::string name, std::string code);
  // {"type":"unpair","id":...}
  static DeviceRequest unpairing(const Uuid& id);

  // Compact JSON text, members in the order above.
  std::string serialize() const;

private:
  enum class Shape { cloud_registration, registration, unpairing };
  DeviceRequest(Shape shape, const Uuid& id) : shape_(shape), id_(id) {}

  Shape shape_;
  Uuid id_;
  std::string name_;
  std::string code_;
};

}  // namespace bridge::service_api
