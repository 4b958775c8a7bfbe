#include "common/core/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include "common/core/fd.hpp"
#include "common/core/random.hpp"

namespace common::files {
namespace {

namespace fs = std::filesystem;

Error path_error(const char* what, const fs::path& path, int err) {
  return Error(std::string(what) + " " + path.string()).caused_by(os_error_text(err));
}

int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Removing an access list that is not there, or on a file system without them, is fine.
int remove_acl(int fd, const char* name) {
  if (::fremovexattr(fd, name) == 0) return 0;
  return errno == ENODATA || errno == ENOTSUP ? 0 : errno;
}

// The default access list "u::rwx,g::---,o::---" in the kernel's xattr form.
int set_private_default_acl(int fd) {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  constexpr std::uint32_t version = 2;
  constexpr std::uint32_t undefined = 0xFFFFFFFF;
  const Entry entries[] = {{0x01, 7, undefined}, {0x04, 0, undefined}, {0x20, 0, undefined}};
  char value[sizeof version + sizeof entries];
  std::memcpy(value, &version, sizeof version);
  std::memcpy(value + sizeof version, entries, sizeof entries);
  if (::fsetxattr(fd, "system.posix_acl_default", value, sizeof value, 0) == 0) return 0;
  return errno == ENOTSUP ? 0 : errno;
}

// `path` in a form whose last element is the folder itself: "a/b/" and "a/./b"
// become "a/b".
fs::path folder_form(const fs::path& path) {
  fs::path out = path.lexically_normal();
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

}  // namespace

Result<void> write_atomic(const fs::path& path, std::string_view data) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const fs::path temp = folder / ("." + path.filename().string() + ".tmp-" + random::hex(8));
  UniqueFd fd(open_retry(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return path_error("could not create", temp, errno);

  auto abandon = [&](const char* what, const fs::path& subject, int err) {
    ::unlink(temp.c_str());
    return path_error(what, subject, err);
  };
  if (auto written = write_all(fd.get(), data); !written.ok()) {
    ::unlink(temp.c_str());
    return Error("could not write " + temp.string()).caused_by(written.error().message());
  }
  if (::fsync(fd.get()) != 0) return abandon("could not flush", temp, errno);
  if (int err = fd.close()) return abandon("could not write", temp, err);
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon("could not replace", path, errno);

  UniqueFd dir(open_retry(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return path_error("could not open folder", folder, errno);
  if (::fsync(dir.get()) != 0 && errno != EINVAL) return path_error("could not flush folder", folder, errno);
  return ok();
}

Result<void> restrict_to_current_user(const fs::path& path, bool inheritable) {
  const auto failed = [](int err) { return Error(std::string(restrict_failed)).caused_by(os_error_text(err)); };
  // O_NONBLOCK keeps a FIFO from blocking the open; such a file is refused below.
  UniqueFd fd(open_retry(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return failed(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  const bool folder = S_ISDIR(st.st_mode);
  if (!folder && !S_ISREG(st.st_mode)) return failed(EINVAL);
  // Another owner could always give itself access again.
  if (st.st_uid != ::geteuid()) return failed(EPERM);

  if (int err = remove_acl(fd.get(), "system.posix_acl_access")) return failed(err);
  if (folder && inheritable) {
    if (int err = set_private_default_acl(fd.get())) return failed(err);
  } else if (folder) {
    if (int err = remove_acl(fd.get(), "system.posix_acl_default")) return failed(err);
  }
  if (::fchmod(fd.get(), folder ? 0700 : 0600) != 0) return failed(errno);
  return ok();
}

Result<void> protect_owner_only(const fs::path& path) { return restrict_to_current_user(path, false); }

namespace {

// Creates `folder` with every missing folder above it, each owner-only from the
// start; a folder that exists (or that someone else makes meanwhile) is left as
// it is. Links among them are followed: whoever made one chose where it points.
Result<void> create_missing(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return path_error("could not create", folder, ENOTDIR);
    return ok();
  }
  if (errno != ENOENT) return path_error("could not create", folder, errno);
  const fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) ORVELLA_TRY(create_missing(parent));
  if (::mkdir(folder.c_str(), 0700) != 0) {
    if (errno != EEXIST) return path_error("could not create", folder, errno);
    if (::stat(folder.c_str(), &st) != 0) return path_error("could not create", folder, errno);
    if (!S_ISDIR(st.st_mode)) return path_error("could not create", folder, ENOTDIR);
    return ok();
  }
  return restrict_to_current_user(folder, true);
}

}  // namespace

Result<void> create_private_dir(const fs::path& path, const fs::path& base) {
  const fs::path folder = folder_form(path);
  const fs::path root = folder_form(base);
  // Empty when one of the two is absolute and the other is not; "." when they are the same folder.
  const fs::path inside = folder.empty() ? fs::path() : folder.lexically_relative(root.empty() ? "." : root);
  if (inside.empty() || *inside.begin() == "..")
    return Error("cannot create " + path.string()).caused_by("not a folder below " + base.string());
  ORVELLA_TRY(create_missing(root.empty() ? "." : root));
  if (inside == ".") return ok();
  fs::path at = root;
  for (const fs::path& name : inside) {
    at /= name;
    if (::mkdir(at.c_str(), 0700) != 0) {
      if (errno != EEXIST) return path_error("could not create", at, errno);
      struct stat st {};
      if (::lstat(at.c_str(), &st) != 0) return path_error("could not create", at, errno);
      if (S_ISLNK(st.st_mode)) {
        if (::stat(at.c_str(), &st) != 0) return path_error("could not create", at, errno);
        if (!S_ISDIR(st.st_mode)) return path_error("could not create", at, ENOTDIR);
        continue;
      }
      if (!S_ISDIR(st.st_mode)) return path_error("could not create", at, ENOTDIR);
      if (st.st_uid != ::geteuid()) continue;
    }
    ORVELLA_TRY(restrict_to_current_user(at, true));
  }
  return ok();
}

Result<void> create_private_dir(const fs::path& path) {
  const fs::path folder = folder_form(path);
  // "." and ".." name no folder of their own below a parent.
  if (folder.filename() == "." || folder.filename() == "..")
    return Error("cannot create " + path.string()).caused_by("not a folder below " + folder.parent_path().string());
  return create_private_dir(folder, folder.parent_path());
}

Result<std::optional<std::string>> read_capped(const fs::path& path, std::size_t cap) {
  UniqueFd fd(open_retry(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return path_error("could not open", path, errno);
  }
  // One byte past the cap tells "too large" apart from "exactly the cap".
  cap = std::min(cap, std::numeric_limits<std::size_t>::max() - 1);
  std::string out;
  char buf[65536];
  while (out.size() <= cap) {
    const std::size_t want = std::min(sizeof buf, cap + 1 - out.size());
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return path_error("could not read", path, errno);
    }
    if (n == 0) return std::optional<std::string>(std::move(out));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return fail(ErrorKind::too_large, std::string(too_large));
}

Result<std::optional<LockFile>> LockFile::try_lock(const fs::path& path) {
  UniqueFd owner(open_retry(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!owner.valid()) return path_error("could not open", path, errno);
  int rc;
  do rc = ::flock(owner.get(), LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return std::optional<LockFile>{};
    return path_error("could not lock", path, errno);
  }
  return std::optional<LockFile>(LockFile(std::move(owner), path));
}

LockFile::LockFile(LockFile&&) noexcept = default;
LockFile& LockFile::operator=(LockFile&&) noexcept = default;
LockFile::~LockFile() = default;

}  // namespace common::files
