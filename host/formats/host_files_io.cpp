#include <sys/stat.h>

#include <cerrno>

#include "host/formats/host_files.hpp"

#include "common/core/files.hpp"

namespace host_files {
namespace {

// Creates the missing folders of `dir`, each readable by its owner only.
common::Result<void> create_folders(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return common::ok();
  if (dir.has_parent_path() && dir.parent_path() != dir) ORVELLA_TRY(create_folders(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return common::os_error(errno);
  return common::ok();
}

}  // namespace

common::Result<void> write_file(const std::filesystem::path& path, std::string_view text) {
  const auto parent = path.parent_path();
  if (!parent.empty()) ORVELLA_TRY(create_folders(parent));
  // The files carry the device password: written whole through a private temporary
  // file and a rename, so a crash never leaves half a file and the mode is always 0600.
  return common::files::write_atomic(path, text);
}

common::Result<void> write_credential_state(const std::filesystem::path& path, const HostCredentialState& state) {
  return write_file(path, HostCredentialState::serialize(state));
}

common::Result<void> write_connection_record(const std::filesystem::path& path, const ConnectionRecord& record) {
  return write_file(path, ConnectionRecord::serialize(record));
}

}  // namespace host_files
