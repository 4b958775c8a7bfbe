#include "bridge/link/service_api/records.hpp"

namespace bridge::service_api {

common::Result<Device> Device::deserialize(std::string_view body) { return common::json::from_text<Device>(body); }

common::Result<DeviceResult> DeviceResult::deserialize(std::string_view body) {
  return common::json::from_text<DeviceResult>(body);
}

DeviceRequest DeviceRequest::cloud_registration(const Uuid& id) { return {Shape::cloud_registration, id}; }

DeviceRequest DeviceRequest::registration(const Uuid& id, std::string name, std::string code) {
  DeviceRequest r{Shape::registration, id};
  r.name_ = std::move(name);
  r.code_ = std::move(code);
  return r;
}

DeviceRequest DeviceRequest::unpairing(const Uuid& id) { return {Shape::unpairing, id}; }

std::string DeviceRequest::serialize() const {
  std::string out;
  common::json::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string(shape_ == Shape::unpairing ? "unpair" : "register");
  w.key("id");
  w.string(id_.to_string());
  if (shape_ == Shape::registration) {
    w.key("name");
    w.string(name_);
    w.key("code");
    w.string(code_);
  }
  w.end_object();
  return out;
}

}  // namespace bridge::service_api
