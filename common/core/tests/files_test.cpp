#include "common/core/files.hpp"
#include "common/process/run.hpp"
#include "tests/support/require.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace files = common::files;

class Files : public ::testing::Test {
protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "orvella-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void put(const fs::path& p, const std::string& data, mode_t mode) {
    std::ofstream(p, std::ios::binary) << data;
    ::chmod(p.c_str(), mode);
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(Files, AtomicWriteReplacesContentPrivatelyAndLeavesNothingBehind) {
  const auto target = dir_ / "state.json";
  ASSERT_TRUE(files::write_atomic(target, "first").ok());
  EXPECT_EQ(slurp(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);

  put(target, "old", 0644);
  const std::string big(1 << 20, 'x');
  ASSERT_TRUE(files::write_atomic(target, big).ok());
  EXPECT_EQ(slurp(target), big);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"state.json"});

  ASSERT_TRUE(files::write_atomic(target, "").ok());
  EXPECT_EQ(slurp(target), "");
}

TEST_F(Files, AtomicWriteFailureRemovesTheTemporaryFile) {
  // rename() cannot put a file over a folder that holds something.
  const auto target = dir_ / "busy";
  fs::create_directory(target);
  put(target / "inside", "keep", 0600);
  auto r = files::write_atomic(target, "new");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().chain().find("could not replace"), std::string::npos) << r.error().chain();
  EXPECT_EQ(names(), std::vector<std::string>{"busy"});
  EXPECT_EQ(slurp(target / "inside"), "keep");

  EXPECT_FALSE(files::write_atomic(dir_ / "missing" / "file", "x").ok());
  EXPECT_EQ(names(), std::vector<std::string>{"busy"});
}

TEST_F(Files, OwnerOnlyProtection) {
  const auto file = dir_ / "secret";
  const auto folder = dir_ / "private";
  put(file, "s", 0666);
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0777);
  ASSERT_TRUE(files::protect_owner_only(file).ok());
  ASSERT_TRUE(files::protect_owner_only(folder).ok());
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);

  // A link is refused, and what it points at keeps its mode.
  const auto other = dir_ / "other";
  put(other, "o", 0644);
  fs::create_symlink(other, dir_ / "link");
  EXPECT_FALSE(files::protect_owner_only(dir_ / "link").ok());
  EXPECT_EQ(mode_of(other), 0644u);
  EXPECT_FALSE(files::protect_owner_only(dir_ / "absent").ok());

  const auto nested = dir_ / "a" / "b";
  ASSERT_TRUE(files::create_private_dir(nested).ok());
  EXPECT_EQ(mode_of(nested), 0700u);
  ASSERT_TRUE(files::create_private_dir(nested).ok());  // already there
}

TEST_F(Files, PrivateFoldersBelowABaseAreCreatedAndRestrictedAndTheBaseIsLeftAsItIs) {
  char buf[256];
  const auto has_default_acl = [&](const fs::path& p) {
    return ::getxattr(p.c_str(), "system.posix_acl_default", buf, sizeof buf) > 0;
  };
  const bool acls = [&] {
    const auto probe = dir_ / "probe";
    fs::create_directory(probe);
    const bool made = files::restrict_to_current_user(probe, true).ok() && has_default_acl(probe);
    fs::remove(probe);
    return made;
  }();

  // A missing base, and a missing folder above it, are private from the start like everything below.
  const auto base = dir_ / "above" / "share";
  const auto data = base / "Vendor" / "app";
  const mode_t saved = ::umask(022);
  ASSERT_TRUE(files::create_private_dir(data, base).ok());
  ::umask(saved);
  for (const auto& p : {dir_ / "above", base, base / "Vendor", data}) {
    EXPECT_EQ(mode_of(p), 0700u) << p;
    if (acls) {
      EXPECT_TRUE(has_default_acl(p)) << p;
    }
  }

  // Folders an earlier version left open are closed again; an open base stays open.
  ::chmod(base.c_str(), 0755);
  ::chmod((base / "Vendor").c_str(), 0755);
  ::chmod(data.c_str(), 0755);
  ASSERT_TRUE(files::create_private_dir(data / "sub", base).ok());
  EXPECT_EQ(mode_of(base), 0755u);
  EXPECT_EQ(mode_of(base / "Vendor"), 0700u);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "sub"), 0700u);

  // A link below the base is left as it is, and what lies below it is still created private.
  const auto elsewhere = dir_ / "elsewhere";
  fs::create_directory(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  fs::create_symlink(elsewhere, base / "linked");
  ASSERT_TRUE(files::create_private_dir(base / "linked" / "inner", base).ok());
  EXPECT_EQ(mode_of(elsewhere), 0755u);
  EXPECT_EQ(mode_of(elsewhere / "inner"), 0700u);

  // Refusals: a file in the way, a path that is not below the base.
  put(base / "file", "x", 0644);
  struct Refusal {
    fs::path path, base;
  };
  const Refusal refusals[] = {{base / "file" / "below", base}, {base / "file", base}, {base / "file", base / "file"},
                              {dir_ / "other", base}, {base / ".." / "up", base}, {"relative", base}};
  for (const auto& r : refusals) {
    auto made = files::create_private_dir(r.path, r.base);
    EXPECT_FALSE(made.ok()) << r.path;
  }
  EXPECT_FALSE(fs::exists(dir_ / "other"));
  EXPECT_FALSE(fs::exists(dir_ / "up"));
  EXPECT_EQ(mode_of(base / "file"), 0644u);

  // Another user's folder cannot be restricted by us and is left as it is.
  const auto foreign = base / "foreign";
  fs::create_directory(foreign);
  ::chmod(foreign.c_str(), 0755);
  if (::geteuid() == 0 && ::chown(foreign.c_str(), 4242, 4242) == 0) {
    ASSERT_TRUE(files::create_private_dir(foreign / "mine", base).ok());
    EXPECT_EQ(mode_of(foreign), 0755u);
    EXPECT_EQ(mode_of(foreign / "mine"), 0700u);
  }
}

TEST_F(Files, ABaseThatIsThePathItselfIsMadePrivateOnlyWhenMissing) {
  // A data folder the user named is both: the working folder ("."), the home folder, or one
  // that does not exist yet. The program's folders below it are private either way.
  const auto open = dir_ / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0755);
  struct Back {
    fs::path to = fs::current_path();
    ~Back() { fs::current_path(to); }
  } back;
  fs::current_path(open);
  struct Case {
    fs::path path, base, folder;
    mode_t mode;
  };
  const Case cases[] = {
      {".", "", open, 0755},
      {".", ".", open, 0755},
      {"./", "", open, 0755},
      {"inner", "", open / "inner", 0700},
      {open, open, open, 0755},
      {open.string() + "/", open, open, 0755},
      {dir_ / "named" / "data", dir_ / "named" / "data", dir_ / "named" / "data", 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string() + " in " + c.base.string());
    auto made = files::create_private_dir(c.path, c.base);
    ASSERT_TRUE(made.ok()) << made.error().chain();
    EXPECT_EQ(mode_of(c.folder), c.mode);
    ASSERT_TRUE(files::create_private_dir(c.path / "identity", c.base).ok());
    EXPECT_EQ(mode_of(c.folder / "identity"), 0700u);
    EXPECT_EQ(mode_of(c.folder), c.mode);
  }
  EXPECT_EQ(mode_of(dir_ / "named"), 0700u);
  // "." has no folder of its own below a parent to make private.
  EXPECT_FALSE(files::create_private_dir(".").ok());
  EXPECT_EQ(mode_of(open), 0755u);
}

TEST_F(Files, OwnerOnlyProtectionRemovesAccessLists) {
  // An access list in the kernel's format: owner rw, user 12345 rw, group r, mask rw, other none.
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  const std::uint32_t header = 2;
  const Entry entries[] = {{0x01, 6, 0xFFFFFFFF}, {0x02, 6, 12345}, {0x04, 4, 0xFFFFFFFF},
                           {0x10, 6, 0xFFFFFFFF}, {0x20, 0, 0xFFFFFFFF}};
  std::string acl(reinterpret_cast<const char*>(&header), sizeof header);
  acl.append(reinterpret_cast<const char*>(entries), sizeof entries);

  const auto folder = dir_ / "shared";
  fs::create_directory(folder);
  if (::setxattr(folder.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
    ORVELLA_SKIP_UNLESS_REQUIRED("no access lists on this file system (errno " << errno << ")");
  ASSERT_EQ(::setxattr(folder.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0);

  ASSERT_TRUE(files::protect_owner_only(folder).ok());
  char buf[256];
  EXPECT_LT(::getxattr(folder.c_str(), "system.posix_acl_access", buf, sizeof buf), 0);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_LT(::getxattr(folder.c_str(), "system.posix_acl_default", buf, sizeof buf), 0);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(mode_of(folder), 0700u);
}

TEST_F(Files, PrivateFoldersPassTheirPrivacyOnToWhatIsCreatedInside) {
  const auto folder = dir_ / "uploads";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0777);
  ASSERT_TRUE(files::restrict_to_current_user(folder, true).ok());
  EXPECT_EQ(mode_of(folder), 0700u);
  char buf[256];
  if (::getxattr(folder.c_str(), "system.posix_acl_default", buf, sizeof buf) < 0)
    ORVELLA_SKIP_UNLESS_REQUIRED("no access lists on this file system (errno " << errno << ")");

  // Whatever the creator asks for, later children come out private.
  const mode_t saved = ::umask(0);
  ::close(::open((folder / "made.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
  ::mkdir((folder / "sub").c_str(), 0777);
  ::umask(saved);
  EXPECT_EQ(mode_of(folder / "made.txt"), 0600u);
  EXPECT_EQ(mode_of(folder / "sub"), 0700u);

  // Restricted again without inheritance, the folder loses its default list.
  ASSERT_TRUE(files::restrict_to_current_user(folder, false).ok());
  EXPECT_LT(::getxattr(folder.c_str(), "system.posix_acl_default", buf, sizeof buf), 0);
  EXPECT_EQ(errno, ENODATA);
}

TEST_F(Files, RestrictingRefusesLinksMissingPathsAndForeignOwnersAndChangesNothing) {
  const auto other = dir_ / "other";
  put(other, "o", 0644);
  fs::create_symlink(other, dir_ / "link");
  const auto foreign = dir_ / "foreign";
  put(foreign, "f", 0644);
  const bool can_chown = ::geteuid() == 0 && ::chown(foreign.c_str(), 4242, 4242) == 0;

  struct Case {
    fs::path path;
    int cause;
  };
  std::vector<Case> cases{{dir_ / "link", ELOOP}, {dir_ / "absent", ENOENT}};
  if (can_chown) cases.push_back({foreign, EPERM});
  for (const auto& c : cases) {
    auto result = files::restrict_to_current_user(c.path, false);
    ASSERT_FALSE(result.ok()) << c.path;
    EXPECT_EQ(result.error().message(), files::restrict_failed);
    EXPECT_NE(result.error().chain().find(common::os_error_text(c.cause)), std::string::npos) << result.error().chain();
  }
  EXPECT_EQ(mode_of(other), 0644u);
  if (can_chown) {
    EXPECT_EQ(mode_of(foreign), 0644u);
  }
}

TEST_F(Files, CappedReadsReportTooLargeExactlyPastTheCap) {
  const std::size_t cap = 100'000;  // larger than one read, so the cap spans reads
  struct Case {
    std::size_t size;
    bool fits;
  };
  const Case cases[] = {{0, true}, {cap - 1, true}, {cap, true}, {cap + 1, false}, {cap * 3, false}};
  for (const auto& c : cases) {
    const auto p = dir_ / "data";
    const std::string content(c.size, 'q');
    put(p, content, 0600);
    auto r = files::read_capped(p, cap);
    if (c.fits) {
      ASSERT_TRUE(r.ok()) << c.size;
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ(**r, content);
    } else {
      ASSERT_FALSE(r.ok()) << c.size;
      EXPECT_EQ(r.error().message(), files::too_large);
      EXPECT_EQ(r.error().kind(), common::ErrorKind::too_large);
    }
  }
  auto missing = files::read_capped(dir_ / "absent", cap);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(files::read_capped(dir_, cap).ok());  // a folder is an error, not "missing"
}

TEST_F(Files, LockFileRefusesASecondHolderEvenInTheSameProcess) {
  const auto path = dir_ / "running.lock";
  // Another process that asks for the same lock without waiting: exit 0 when it got it.
  const auto other_process_locks = [&] {
    common::process::Command flock;
    flock.program = "flock";
    flock.args = {"-n", path.string(), "true"};
    auto run = common::process::run_blocking(flock, {.time_limit = std::chrono::seconds(10)});
    EXPECT_TRUE(run.ok()) << run.error().chain();
    return run.ok() && run->status.success();
  };
  {
    auto first = files::LockFile::try_lock(path);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ(mode_of(path), 0600u);

    auto second = files::LockFile::try_lock(path);
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second->has_value());
    EXPECT_FALSE(other_process_locks());

    files::LockFile moved = std::move(**first);  // the lock travels with the object
    EXPECT_FALSE(files::LockFile::try_lock(path)->has_value());
  }
  EXPECT_TRUE(other_process_locks());
  auto again = files::LockFile::try_lock(path);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->has_value());

  fs::create_symlink(path, dir_ / "lock-link");
  EXPECT_FALSE(files::LockFile::try_lock(dir_ / "lock-link").ok());
}

}  // namespace
