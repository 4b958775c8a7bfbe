#include "common/core/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "common/core/random.hpp"

namespace common::files {
namespace {

namespace fs = std::filesystem;

// Owns a file descriptor.
class Fd {
public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  bool valid() const noexcept { return fd_ >= 0; }
  // Closes now and reports the result (close can report a failed write-back).
  int close() noexcept {
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

private:
  int fd_;
};

Error path_error(const char* what, const fs::path& path, int err) {
  return Error(std::string(what) + " " + path.string()).caused_by(os_error_text(err));
}

int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Removing an access list that is not there, or on a file system without them, is fine.
int remove_acl(int fd, const char* name) {
  if (::fremovexattr(fd, name) == 0) return 0;
  return errno == ENODATA || errno == ENOTSUP ? 0 : errno;
}

}  // namespace

Result<void> write_atomic(const fs::path& path, std::string_view data) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const fs::path temp = folder / ("." + path.filename().string() + ".tmp-" + random::hex(8));
  Fd fd(open_retry(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return path_error("could not create", temp, errno);

  auto abandon = [&](const char* what, const fs::path& subject, int err) {
    ::unlink(temp.c_str());
    return path_error(what, subject, err);
  };
  if (int err = write_all(fd.get(), data)) return abandon("could not write", temp, err);
  if (::fsync(fd.get()) != 0) return abandon("could not flush", temp, errno);
  if (int err = fd.close()) return abandon("could not write", temp, err);
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon("could not replace", path, errno);

  Fd dir(open_retry(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return path_error("could not open folder", folder, errno);
  if (::fsync(dir.get()) != 0 && errno != EINVAL) return path_error("could not flush folder", folder, errno);
  return ok();
}

Result<void> protect_owner_only(const fs::path& path) {
  // O_NONBLOCK keeps a FIFO from blocking the open; such a file is refused below.
  Fd fd(open_retry(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return path_error("could not open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return path_error("could not inspect", path, errno);
  const bool folder = S_ISDIR(st.st_mode);
  if (!folder && !S_ISREG(st.st_mode)) return fail("not a regular file or folder: " + path.string());

  if (int err = remove_acl(fd.get(), "system.posix_acl_access")) return path_error("could not remove the access list of", path, err);
  if (folder) {
    if (int err = remove_acl(fd.get(), "system.posix_acl_default"))
      return path_error("could not remove the default access list of", path, err);
  }
  if (::fchmod(fd.get(), folder ? 0700 : 0600) != 0) return path_error("could not restrict", path, errno);
  return ok();
}

Result<void> create_private_dir(const fs::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return path_error("could not create", path.parent_path(), ec.value());
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return path_error("could not create", path, errno);
  return protect_owner_only(path);
}

Result<std::optional<std::string>> read_capped(const fs::path& path, std::size_t cap) {
  Fd fd(open_retry(path.c_str(), O_RDONLY | O_CLOEXEC));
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
  return fail(std::string(too_large));
}

Result<std::optional<LockFile>> LockFile::try_lock(const fs::path& path) {
  Fd owner(open_retry(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!owner.valid()) return path_error("could not open", path, errno);
  int rc;
  do rc = ::flock(owner.get(), LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return std::optional<LockFile>{};
    return path_error("could not lock", path, errno);
  }
  return std::optional<LockFile>(LockFile(owner.release(), path));
}

LockFile::LockFile(LockFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

}  // namespace common::files
