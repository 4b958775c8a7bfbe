// --list-apps: the visible application windows of the desktop, as a table or as JSON.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "host/formats/host_files.hpp"

namespace tandry_platform {
class Desktop;
}

namespace startup {

// Runs the window list mode and gives the status to exit with.
int list_apps(tandry_platform::Desktop& desktop, bool json, const std::optional<std::filesystem::path>& output,
              bool print_link, const std::optional<std::string>& mode, const std::optional<std::string>& app);

// The table form of the window list (without a final line feed).
std::string window_table(std::span<const host_files::AppWindowListEntry> entries);

}  // namespace startup
