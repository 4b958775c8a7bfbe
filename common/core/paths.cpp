#include "common/core/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace common::paths {
namespace {

namespace fs = std::filesystem;

// Looks up one passwd entry with the reentrant calls, growing the buffer as asked.
template <class Lookup>  // Lookup(passwd*, char*, size_t, passwd**) -> int
Result<passwd> lookup(Lookup call, std::vector<char>& buffer, const std::string& who) {
  buffer.resize(1024);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    const int rc = call(&entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == EINTR) continue;
    if (rc != 0) return os_error(rc).context("could not read the user database entry of " + who);
    if (!found) return fail("no user database entry for " + who);
    return entry;
  }
}

Result<passwd> current_user(std::vector<char>& buffer) {
  const uid_t uid = ::getuid();
  return lookup([uid](passwd* p, char* b, size_t n, passwd** r) { return ::getpwuid_r(uid, p, b, n, r); }, buffer,
                "user id " + std::to_string(uid));
}

Result<fs::path> xdg(const char* variable, const char* fallback) {
  if (const char* v = std::getenv(variable); v && fs::path(v).is_absolute()) return fs::path(v);
  auto home = home_dir();
  ORVELLA_TRY(home);
  return *home / fallback;
}

}  // namespace

Result<fs::path> home_dir() {
  if (const char* v = std::getenv("HOME"); v && fs::path(v).is_absolute()) return fs::path(v);
  std::vector<char> buffer;
  auto entry = current_user(buffer);
  ORVELLA_TRY(entry);
  if (!entry->pw_dir || !fs::path(entry->pw_dir).is_absolute())
    return fail("the current user has no home folder");
  return fs::path(entry->pw_dir);
}

Result<fs::path> data_dir() { return xdg("XDG_DATA_HOME", ".local/share"); }
Result<fs::path> config_dir() { return xdg("XDG_CONFIG_HOME", ".config"); }

Result<fs::path> user_home(std::string_view user) {
  const std::string name(user);
  std::vector<char> buffer;
  auto entry = lookup(
      [&name](passwd* p, char* b, size_t n, passwd** r) { return ::getpwnam_r(name.c_str(), p, b, n, r); }, buffer,
      "user " + name);
  ORVELLA_TRY(entry);
  if (!entry->pw_dir || !fs::path(entry->pw_dir).is_absolute()) return fail("user " + name + " has no home folder");
  return fs::path(entry->pw_dir);
}

Result<std::string> user_name() {
  std::vector<char> buffer;
  auto entry = current_user(buffer);
  ORVELLA_TRY(entry);
  return std::string(entry->pw_name);
}

}  // namespace common::paths
