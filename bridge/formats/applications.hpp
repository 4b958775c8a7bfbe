// Catalog applications: the built-in catalog, the installation check's input,
// the process identity script's reply, and the names of common programs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/formats/members.hpp"

namespace bridge::applications::formats {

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

// The built-in catalog of applications whose pages can be streamed, newly
// built on every call: WorkBuddy, ChatGPT and WorkBuddy AI, in that order.
std::vector<CatalogEntry> catalog();

// The names under which a catalog entry's executable is looked for here: its
// Windows file name, that name without a final ".exe" (any letter case), and
// that stem in ASCII lower case; each once, in that order.
std::vector<std::string> linux_names(std::string_view windows_exe);

// Common programs the viewer has icons of its own for (42 names). A name is
// trimmed of Unicode white space, lowered in ASCII only, and loses one final
// ".exe"; then it must equal one of them byte for byte.
bool is_known_app_name(std::string_view name);

}  // namespace bridge::applications::formats
