// Per-user locations: the home folder, the XDG data and config folders, other
// users' home folders and the user's name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/core/error.hpp"

namespace common::paths {

// $HOME when it is an absolute path, else the home folder of the current user's
// passwd entry.
Result<std::filesystem::path> home_dir();

// $XDG_DATA_HOME when it is an absolute path, else <home>/.local/share.
Result<std::filesystem::path> data_dir();
// $XDG_CONFIG_HOME when it is an absolute path, else <home>/.config.
Result<std::filesystem::path> config_dir();

// The home folder in the passwd entry of the user named `user`.
Result<std::filesystem::path> user_home(std::string_view user);

// The login name of the current (real) user, from the passwd database.
Result<std::string> user_name();

}  // namespace common::paths

namespace common {
using paths::home_dir;
}  // namespace common
