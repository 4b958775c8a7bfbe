// Files and links a test puts in the machine's own folders (/usr/bin, /usr/lib, /opt), where
// only root can write: an application installed the way a package installs it. Each path the
// test creates, folders included, is removed again in reverse order when the owner is dropped;
// nothing that was there before is touched. Names should be the test's own (a random part), so
// that tests running at once never meet.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace test_support {

class SystemFiles {
public:
  SystemFiles() = default;
  ~SystemFiles() {
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
      std::error_code ec;
      std::filesystem::remove(*it, ec);
    }
  }
  SystemFiles(const SystemFiles&) = delete;
  SystemFiles& operator=(const SystemFiles&) = delete;

  // Root can write where packages install.
  static bool writable() { return ::geteuid() == 0 && ::access("/usr/lib", W_OK) == 0 && ::access("/opt", W_OK) == 0; }

  // A copy of `from` at `to` with `mode`, owned by the caller (root), and the folders above it.
  void copy(const std::filesystem::path& from, const std::filesystem::path& to, std::filesystem::perms mode) {
    folders(to.parent_path());
    std::filesystem::copy_file(from, to);
    created_.push_back(to);
    std::filesystem::permissions(to, mode);
  }

  // A symbolic link at `at` to `target`, and the folders above it.
  void link(const std::filesystem::path& target, const std::filesystem::path& at) {
    folders(at.parent_path());
    std::filesystem::create_symlink(target, at);
    created_.push_back(at);
  }

private:
  void folders(const std::filesystem::path& folder) {
    if (folder.empty() || std::filesystem::exists(folder)) return;
    folders(folder.parent_path());
    std::filesystem::create_directory(folder);
    created_.push_back(folder);
  }

  std::vector<std::filesystem::path> created_;
};

}  // namespace test_support
