// The gateway credentials exchange: the request body and the grant it returns.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "bridge/formats/members.hpp"

namespace bridge::agent {

using common::json::Uuid;

// The body of the gateway credentials reply.
struct Grant {
  std::string url;
  members::Secret ticket;
  bool paired = false;

  // Reads the reply body.
  static common::Result<Grant> deserialize(std::string_view body);

  friend bool operator==(const Grant&, const Grant&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Grant& v);
};
constexpr auto describe(common::json::For<Grant>) {
  using namespace common::json;
  return record<Grant>("Grant", required("url", &Grant::url), required("ticket", &Grant::ticket),
                       required("paired", &Grant::paired));
}

// The body of the credentials call: {"id": <device id>}.
std::string grant_request_body(const Uuid& device_id);

}  // namespace bridge::agent
