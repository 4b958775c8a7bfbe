#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "host/formats/host_files.hpp"

namespace host_files {
namespace {

// The operating system's error as it stands; callers add their own context.
common::Error os_error(int err) {
  return common::fail(std::generic_category().message(err) + " (os error " + std::to_string(err) + ")");
}

// Creates the missing folders of `dir`, each readable by its owner only.
common::Result<void> create_folders(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return common::ok();
  if (dir.has_parent_path() && dir.parent_path() != dir) ORVELLA_TRY(create_folders(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return os_error(errno);
  return common::ok();
}

}  // namespace

common::Result<void> write_file(const std::filesystem::path& path, std::string_view text) {
  const auto parent = path.parent_path();
  if (!parent.empty()) ORVELLA_TRY(create_folders(parent));
  // The files carry the device password: owner-only, also when an older file was wider.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return os_error(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fchmod(fd, 0600) != 0) return os_error(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return common::ok();
}

common::Result<void> write_credential_state(const std::filesystem::path& path, const HostCredentialState& state) {
  return write_file(path, HostCredentialState::serialize(state));
}

common::Result<void> write_connection_record(const std::filesystem::path& path, const ConnectionRecord& record) {
  return write_file(path, ConnectionRecord::serialize(record));
}

}  // namespace host_files
