// The device identity file, identity/device.json under the data directory.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "bridge/formats/members.hpp"

namespace bridge::identity {

using common::json::Uuid;

struct Identity {
  Uuid id;
  members::Secret secret;
  std::string server;
  std::string name;

  // Reads the file's whole content.
  static common::Result<Identity> from_json(std::string_view bytes);
  // The file's bytes: one compact object, no line end.
  std::string serialize() const;

  friend bool operator==(const Identity&, const Identity&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Identity& v);
};
constexpr auto describe(common::json::For<Identity>) {
  using namespace common::json;
  return record<Identity>("Identity", required("id", &Identity::id), required("secret", &Identity::secret),
                          required("server", &Identity::server), required("name", &Identity::name));
}

}  // namespace bridge::identity
