// Launch at login through $XDG_CONFIG_HOME/autostart/<application id>.desktop,
// whose Exec line starts this program with --autostart.
#pragma once

#include <filesystem>
#include <string>

#include "desktop/runtime/shell.hpp"

namespace desktop {

class XdgLaunchAtLogin : public LaunchAtLogin {
public:
  // `entry` is the .desktop file; `program` the absolute path of the executable.
  XdgLaunchAtLogin(std::filesystem::path entry, std::filesystem::path program);
  // The entry for the user's configuration folder and this process's executable.
  static common::Result<XdgLaunchAtLogin> for_this_program();

  common::Result<void> enable() override;
  common::Result<void> disable() override;
  // True when the entry exists, is not hidden and starts this program.
  common::Result<bool> is_enabled() override;

  const std::filesystem::path& entry() const noexcept { return entry_; }
  // The file's text.
  std::string contents() const;

private:
  std::filesystem::path entry_;
  std::filesystem::path program_;
};

// The Exec value for `program`: quoted as the desktop entry format wants.
std::string exec_line(const std::filesystem::path& program);

}  // namespace desktop
