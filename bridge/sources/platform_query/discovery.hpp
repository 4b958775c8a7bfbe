// The applications a user can open, from XDG desktop entries: listing them,
// their icons as 32x32 PNG data URLs, and starting one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"

namespace bridge::platform_query {

struct DiscoverySettings {
  // Searched in order; the first entry of one desktop-file id wins.
  std::vector<std::filesystem::path> data_dirs;  // $XDG_DATA_HOME, then $XDG_DATA_DIRS
  std::vector<std::filesystem::path> search_path;  // PATH, for a bare program name in Exec
  // Where icon themes lie (each holds hicolor/<size>/apps/...), then loose icon folders.
  std::vector<std::filesystem::path> icon_dirs;
  std::vector<std::filesystem::path> pixmap_dirs;

  static DiscoverySettings current();
};

// One [Desktop Entry] as far as discovery reads it.
struct DesktopEntry {
  std::string type;
  std::string name;
  std::string exec;
  std::string icon;
  bool no_display = false;
  bool hidden = false;
  bool terminal = false;
};
std::optional<DesktopEntry> read_desktop_entry(const std::filesystem::path& path);

// Splits an Exec value by the desktop-entry quoting rules and drops field
// codes; none when the quoting is broken.
std::optional<std::vector<std::string>> split_exec(std::string_view exec);

// The program of an Exec argv resolved to an ELF file (links followed); none otherwise.
std::optional<std::string> resolve_program(const DiscoverySettings& settings, const std::string& program);

// app-discovery: [{title, path, kind: "shortcut", executable, match}].
common::Result<std::string> app_discovery(const DiscoverySettings& settings);
// app-icons: [{id, icon}] for the given applications whose icon could be read.
common::Result<std::string> app_icons(const DiscoverySettings& settings, std::string_view input);
// app-launch: starts the application of one desktop entry, detached; prints nothing.
common::Result<std::string> app_launch(const DiscoverySettings& settings, std::string_view input);

// The icon of a desktop entry scaled to 32x32 and written as a PNG data URL of
// at most 8192 bytes of PNG; none when it cannot be found or read.
std::optional<std::string> icon_data_url(const DiscoverySettings& settings, const std::string& icon);

}  // namespace bridge::platform_query
