// Files with the care that private state needs: atomic replacement, owner-only
// permissions, exclusive lock files and size-capped reads.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/error.hpp"
#include "common/core/fd.hpp"

namespace common::files {

// The message of read_capped when the file holds more than the cap (of kind
// ErrorKind::too_large).
inline constexpr std::string_view too_large = "too large";

// Replaces `path` with `data` so that a reader sees the old or the new content,
// never a mix: a temporary file in the same folder (created exclusively, mode
// 0600) is written, flushed to disk and renamed over `path`, then the folder is
// flushed. On any failure the temporary file is removed and `path` is untouched.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view data);

// Makes a file or folder private to the current user (root, the system
// account, keeps its access anyway): the path is opened without following a
// link, must be a regular file or a folder owned by the effective user, loses
// its extended access list and gets mode 0600 (file) or 0700 (folder), all on
// that descriptor. An `inheritable` folder also gets the minimal default
// access list (owner rwx, group and others nothing), so everything created in
// it later is 0600 / 0700 whatever its creator asks; otherwise any default
// access list is removed. Where the file system has no access lists the modes
// alone are set. Every failure is "无法限制设备身份访问权限" with the system's
// reason as cause; nothing is changed before the checks passed.
Result<void> restrict_to_current_user(const std::filesystem::path& path, bool inheritable);

// The message of every restrict_to_current_user failure.
inline constexpr std::string_view restrict_failed = "无法限制设备身份访问权限";

// restrict_to_current_user without inheritance: a folder also loses any
// default access list.
Result<void> protect_owner_only(const std::filesystem::path& path);

// Creates the folder `path` and every missing folder between `base` and it
// owner-only from the start (mode 0700, then restrict_to_current_user with
// inheritance), and restricts those of them that already exist, so that one an
// earlier version left open to others is closed now. `base` itself (an XDG base
// folder, a home folder, a data folder the user named) is left as it is when it
// exists; when it is missing, it and every missing folder above it are created
// owner-only too, since a folder made here is private. `path` may be `base`
// itself, and an empty `base` is the current folder. A link among the folders
// below `base`, or a folder another user owns, is left as it is (the link's maker
// chose where it points; another owner's folder cannot be restricted by us).
// Errors: `path` not at or below `base`, a file in the place of a folder, and
// every failure to create or restrict.
Result<void> create_private_dir(const std::filesystem::path& path, const std::filesystem::path& base);

// create_private_dir with `base` the parent of `path`: `path` itself is made
// private, and a missing parent is created as a missing base is.
Result<void> create_private_dir(const std::filesystem::path& path);

// Reads the whole file when it holds at most `cap` bytes. Gives no value when
// the file does not exist, and the error "too large" (ErrorKind::too_large) when
// it holds more than `cap` bytes (reading stops at cap + 1).
Result<std::optional<std::string>> read_capped(const std::filesystem::path& path, std::size_t cap);

// An exclusive lock on a lock file, held while this object lives. The lock is
// taken on a descriptor of its own, so a second holder is refused even inside
// the same process.
class LockFile {
public:
  // Creates the file when missing (mode 0600) and takes the lock without waiting.
  // Gives no value when someone else holds it.
  static Result<std::optional<LockFile>> try_lock(const std::filesystem::path& path);

  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  const std::filesystem::path& path() const noexcept { return path_; }

private:
  LockFile(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;  // closing the last descriptor releases the lock
  std::filesystem::path path_;
};

}  // namespace common::files
