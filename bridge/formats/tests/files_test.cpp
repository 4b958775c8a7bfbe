// Received files and picked folders on the real file system.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bridge/formats/directories.hpp"
#include "bridge/formats/files.hpp"

namespace bridge {
namespace {

namespace fs = std::filesystem;
namespace j = common::json;

class TempDir {
public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "bridge-formats-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(FileNames, TheNameRule) {
  for (const char* ok : {"a.txt", "COM0", "console.txt", ".gitignore", "报告 2024.pdf"})
    EXPECT_TRUE(files::check_file_name(ok).ok()) << ok;
  for (const char* bad : {"", "con.txt", "LPT1", "lpt9", "Nul.tar.gz", "name.", "name ", "a/b", "a\\b", "a:b", "a*",
                          "a?", "a\"b", "a<b", "a>b", "a|b", "tab\there", ".", ".."})
    EXPECT_FALSE(files::check_file_name(bad).ok()) << bad;
  EXPECT_TRUE(files::check_file_name(std::string(240, 'n')).ok());
  EXPECT_FALSE(files::check_file_name(std::string(241, 'n')).ok());
}

TEST(FileChunks, OnlyCanonicalPaddedBase64) {
  EXPECT_EQ(*files::decode_chunk("YWJj"), "abc");
  EXPECT_EQ(*files::decode_chunk("YQ=="), "a");
  EXPECT_EQ(*files::decode_chunk("YWI="), "ab");
  EXPECT_EQ(files::decode_chunk(std::string(32768, 'A'))->size(), 24576u);
  for (const char* bad : {"YQ", "YWJ", "YR==", "YWJ=", "YQ==YQ==", "YW=j", "Y\nQ=", "====", "YQ-_", "Y"})
    EXPECT_FALSE(files::decode_chunk(bad).ok()) << bad;
  EXPECT_FALSE(files::decode_chunk(std::string(32772, 'A')).ok());
}

TEST(FileEvents, MembersAreSorted) {
  const auto id = *j::Uuid::parse("3d8e5c1a-7b2f-4e90-b1c4-0a9f8e7d6c5b");
  const auto s = *j::Uuid::parse("6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7");
  EXPECT_EQ(j::write(files::open_event(s, id, {true, "image/*"})),
            R"({"event":"open","id":"3d8e5c1a-7b2f-4e90-b1c4-0a9f8e7d6c5b","options":{"accept":"image/*","multiple":true},)"
            R"("stream":"6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7","type":"file-upload"})");
  EXPECT_EQ(j::write(files::ack_event(s, id, 4, false, files::failed_text)),
            R"({"event":"ack","id":"3d8e5c1a-7b2f-4e90-b1c4-0a9f8e7d6c5b","message":"附件上传失败或请求已失效，请重新添加文件。",)"
            R"("ok":false,"sequence":4,"stream":"6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7","type":"file-upload"})");
}

TEST(UploadFolder, FilesLandOnlyInsideAPrivateFolder) {
  TempDir parent;
  auto folder = files::UploadFolder::create(parent.path());
  ASSERT_TRUE(folder.ok()) << folder.error().message();
  EXPECT_EQ(mode_of(folder->path()), 0700u);
  EXPECT_EQ(folder->path().parent_path(), parent.path());

  auto written = folder->write_file("report.txt", "abc");
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(*written, folder->path() / "report.txt");
  EXPECT_EQ(mode_of(*written), 0600u);
  ASSERT_TRUE(folder->append("report.txt", "def").ok());
  std::ifstream in(*written);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "abcdef");

  EXPECT_FALSE(folder->write_file("report.txt", "x").ok()) << "an existing file is never replaced";
  EXPECT_FALSE(folder->write_file("../escape.txt", "x").ok());
  EXPECT_FALSE(fs::exists(parent.path() / "escape.txt"));
  EXPECT_FALSE(folder->append("other.txt", "x").ok());

  // A link planted under a name is not followed.
  const fs::path target = parent.path() / "target";
  fs::create_symlink(target, folder->path() / "planted.txt");
  EXPECT_FALSE(folder->write_file("planted.txt", "x").ok());
  EXPECT_FALSE(fs::exists(target));
  fs::remove(folder->path() / "planted.txt");

  const fs::path where = folder->path();
  ASSERT_TRUE(folder->remove().ok());
  EXPECT_FALSE(fs::exists(where));

  auto other = files::UploadFolder::create(parent.path());
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->path(), where) << "every request gets a fresh folder";
}

TEST(LocalFolders, TheLinuxFolderRule) {
  TempDir dir;
  fs::create_directory(dir.path() / "sub");
  fs::create_directory_symlink(dir.path() / "sub", dir.path() / "link");
  std::ofstream(dir.path() / "file.txt") << "x";
  const std::string base = dir.path().string();
  EXPECT_EQ(*directories::check_local_folder(base + "/sub/../sub"), dir.path() / "sub");
  EXPECT_EQ(*directories::check_local_folder(base + "/link"), dir.path() / "sub");
  for (const std::string& bad : {std::string(), std::string("sub"), std::string("./sub"), base + "/file.txt",
                                 base + "/missing", std::string("/proc"), std::string("/proc/self"),
                                 std::string("/sys/kernel"), std::string("/dev"), base + std::string("\0x", 2),
                                 "/" + std::string(4096, 'a')})
    EXPECT_FALSE(directories::check_local_folder(bad).ok()) << bad;
  fs::create_directory(dir.path() / "bad\xff");
  EXPECT_FALSE(directories::check_local_folder(base + "/bad\xff").ok()) << "not UTF-8";
  // A link into a refused tree is refused once resolved.
  fs::create_directory_symlink("/proc", dir.path() / "procs");
  EXPECT_FALSE(directories::check_local_folder(base + "/procs").ok());
}

TEST(LocalFolders, SelectionsCountFoldersOnce) {
  TempDir dir;
  fs::create_directory(dir.path() / "a");
  fs::create_directory(dir.path() / "b");
  const std::string a = (dir.path() / "a").string(), b = (dir.path() / "b").string();
  EXPECT_EQ(directories::check_selection({a, a + "/."}, false)->size(), 1u);
  EXPECT_EQ(directories::check_selection({a, b}, false).error().message(), directories::select_failed_text);
  EXPECT_EQ(directories::check_selection({a, b}, true)->size(), 2u);
  EXPECT_FALSE(directories::check_selection({}, true).ok());
  EXPECT_FALSE(directories::check_selection(std::vector<std::string>(33, a), true).ok());
}

TEST(LocalFolders, FolderViewsListSortedSubFolders) {
  TempDir dir;
  for (const char* name : {"beta", "Alpha", "alpha2", "Zed", "bad\xff"}) fs::create_directory(dir.path() / name);
  fs::create_directory_symlink(dir.path() / "beta", dir.path() / "alias");
  std::ofstream(dir.path() / "notes.txt") << "x";
  auto view = directories::folder_view(dir.path(), true);
  ASSERT_TRUE(view.ok());
  const std::string base = dir.path().string();
  EXPECT_EQ(j::write(*view), R"({"entries":[{"name":"Alpha","path":")" + base + R"(/Alpha"},{"name":"alpha2","path":")" +
                                 base + R"(/alpha2"},{"name":"beta","path":")" + base + R"(/beta"},{"name":"Zed","path":")" +
                                 base + R"(/Zed"}],"error":"","location":"directory","multiple":true,"parent":")" +
                                 dir.path().parent_path().string() + R"(","path":")" + base + R"("})");
  EXPECT_TRUE((*directories::folder_view("/", false))["parent"].is_null());
  EXPECT_EQ(j::write(directories::computer_view(false)),
            R"({"entries":[{"name":"/","path":"/"}],"error":"","location":"computer","multiple":false,"parent":null,"path":""})");
}

TEST(LocalFolders, LongListingsAreCutAtFiveHundred) {
  TempDir dir;
  for (int i = 0; i < 500; ++i) fs::create_directory(dir.path() / ("d" + std::to_string(1000 + i)));
  auto full = directories::folder_view(dir.path(), false);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ((*full)["entries"].size(), 500u);
  EXPECT_EQ((*full)["error"], "");
  fs::create_directory(dir.path() / "d0999");
  auto cut = directories::folder_view(dir.path(), false);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ((*cut)["entries"].size(), 500u);
  EXPECT_EQ((*cut)["entries"][0]["name"], "d0999");
  EXPECT_EQ((*cut)["error"], directories::truncated_text);
}

TEST(LocalFolders, TheProfileFolderComesFromHome) {
  const char* saved = std::getenv("HOME");
  ::setenv("HOME", "/srv/someone", 1);
  EXPECT_EQ(*directories::profile_folder(), fs::path("/srv/someone"));
  ::unsetenv("HOME");
  EXPECT_EQ(directories::profile_folder().error().message(), "environment variable not found");
  if (saved) ::setenv("HOME", saved, 1);
}

}  // namespace
}  // namespace bridge
