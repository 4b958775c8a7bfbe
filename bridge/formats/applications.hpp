// Catalog applications: the installation check's input and the process identity
// script's reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/formats/members.hpp"

namespace bridge::applications {

// A Store package that may hold a catalog application.
struct Package {
  std::string name;
  std::string family;

  friend bool operator==(const Package&, const Package&) = default;
};
constexpr auto describe(common::json::For<Package>) {
  using namespace common::json;
  return record<Package>("Package", required("name", &Package::name), required("family", &Package::family));
}

// One entry of the built-in catalog, as the installation check script takes it.
struct CatalogEntry {
  std::string id;
  std::string title;
  std::string windows_exe;
  std::string signer;
  std::vector<Package> packages;
  std::vector<std::string> mac_ids;
  std::string mac_team;
  std::optional<std::string> pinned_executable;
  std::optional<std::string> isolated_profile;

  // Compact JSON text, every member written (null when none).
  std::string serialize() const;

  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};
constexpr auto describe(common::json::For<CatalogEntry>) {
  using namespace common::json;
  return record<CatalogEntry>(
      "CatalogEntry", required("id", &CatalogEntry::id), required("title", &CatalogEntry::title),
      required("windowsExe", &CatalogEntry::windows_exe), required("signer", &CatalogEntry::signer),
      required("packages", &CatalogEntry::packages), required("macIds", &CatalogEntry::mac_ids),
      required("macTeam", &CatalogEntry::mac_team), optional("pinnedExecutable", &CatalogEntry::pinned_executable),
      optional("isolatedProfile", &CatalogEntry::isolated_profile));
}

// A process's identity as the process identity script reports it.
struct Identity {
  std::uint32_t pid = 0;
  std::string started;
  std::string executable;

  // The reply null gives none.
  static common::Result<std::optional<Identity>> from_json(std::string_view reply);

  friend bool operator==(const Identity&, const Identity&) = default;
};
constexpr auto describe(common::json::For<Identity>) {
  using namespace common::json;
  return record<Identity>("Identity", required("pid", &Identity::pid), required("started", &Identity::started),
                          required("executable", &Identity::executable));
}

}  // namespace bridge::applications
