#include "desktop/runtime/autostart.hpp"

#include <system_error>

#include "common/core/files.hpp"
#include "common/core/paths.hpp"
#include "desktop/runtime/product.hpp"

namespace desktop {

namespace {

// Reads the Exec and Hidden keys of the [Desktop Entry] group.
struct Entry {
  std::string exec;
  bool hidden = false;
};

Entry read_entry(const std::string& text) {
  Entry e;
  bool in_group = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (key == "Exec") e.exec = value;
    if (key == "Hidden") e.hidden = value == "true";
  }
  return e;
}

}  // namespace

std::string exec_line(const std::filesystem::path& program) {
  // Inside a quoted argument the characters " ` $ and \ are escaped with a
  // backslash; the file format then doubles every backslash.
  std::string quoted = "\"";
  for (char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
    if (c == '%') {
      quoted += "%%";
      continue;
    }
    quoted += c;
  }
  quoted += "\"";
  return quoted + " --autostart";
}

XdgLaunchAtLogin::XdgLaunchAtLogin(std::filesystem::path entry, std::filesystem::path program)
    : entry_(std::move(entry)), program_(std::move(program)) {}

common::Result<XdgLaunchAtLogin> XdgLaunchAtLogin::for_this_program() {
  auto config = common::paths::config_dir();
  if (!config.ok()) return std::move(config).error();
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return common::fail("cannot tell the program's path: " + ec.message());
  std::string file(kAppId);
  file.append(".desktop");
  return XdgLaunchAtLogin(*config / "autostart" / file, program);
}

std::string XdgLaunchAtLogin::contents() const {
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + std::string(kProductName) +
         "\nExec=" + exec_line(program_) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

common::Result<void> XdgLaunchAtLogin::enable() {
  std::error_code ec;
  std::filesystem::create_directories(entry_.parent_path(), ec);
  if (ec) return common::fail("cannot create " + entry_.parent_path().string() + ": " + ec.message());
  return common::files::write_atomic(entry_, contents());
}

common::Result<void> XdgLaunchAtLogin::disable() {
  std::error_code ec;
  std::filesystem::remove(entry_, ec);
  if (ec) return common::fail("cannot remove " + entry_.string() + ": " + ec.message());
  return common::ok();
}

common::Result<bool> XdgLaunchAtLogin::is_enabled() {
  auto text = common::files::read_capped(entry_, 64 * 1024);
  if (!text.ok()) return std::move(text).error();
  if (!*text) return false;
  const Entry e = read_entry(**text);
  return !e.hidden && e.exec == exec_line(program_);
}

}  // namespace desktop
