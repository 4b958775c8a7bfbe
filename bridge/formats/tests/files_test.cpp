// Received files and picked folders on the real file system.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <functional>
#include <iterator>

#include "bridge/formats/directories.hpp"
#include "bridge/formats/files.hpp"
#include "common/core/encodings.hpp"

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

// One upload source with a clock of its own; commands are numbered in order.
class Upload {
public:
  explicit Upload(fs::path root, bool multiple = true) : uploads(std::move(root)) {
    auto opened = files::open_request(uploads, stream, {multiple, ".txt"}, now, wall);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().chain());
    if (opened.ok()) id = j::Uuid::parse((*opened).back()["id"].get<std::string>()).value();
  }

  files::Outcome send(j::Value action, std::uint64_t sequence = 0) {
    if (sequence == 0) sequence = ++last;
    else last = sequence;
    auto outcome = files::handle_command(
        uploads, j::Value{{"type", "file-upload"}, {"stream", stream.to_string()}, {"id", id.to_string()},
                          {"sequence", sequence}, {"action", std::move(action)}},
        now);
    EXPECT_TRUE(outcome.ok());
    return outcome.ok() ? std::move(*outcome) : files::Outcome{};
  }
  // Sends one whole file; true when every step was acknowledged.
  bool file(const std::string& name, const std::string& bytes) {
    bool ok = acked(send(begin(name, bytes.size())));
    for (std::size_t at = 0; ok && at < bytes.size(); at += 24576) ok = acked(send(chunk(at, bytes.substr(at, 24576))));
    return ok && acked(send(j::Value{{"kind", "end"}}));
  }

  static j::Value begin(const std::string& name, std::uint64_t size) {
    return {{"kind", "begin"}, {"name", name}, {"size", size}};
  }
  static j::Value chunk(std::uint64_t offset, const std::string& bytes) {
    return {{"kind", "chunk"}, {"offset", offset}, {"data", common::encoding::base64_encode(bytes)}};
  }
  static bool acked(const files::Outcome& o) {
    return o.messages.size() == 1 && o.messages[0]["event"] == "ack" && o.messages[0]["ok"] == true;
  }
  // The request failed: closed, then a failure ack, and the page gets no files.
  static bool failed(const files::Outcome& o) {
    return o.messages.size() == 2 && o.messages[0]["event"] == "closed" && o.messages[1]["ok"] == false &&
           o.messages[1]["message"] == files::failed_text && o.files && o.files->empty();
  }

  files::Instant now = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  files::WallTime wall = std::chrono::system_clock::now();
  j::Uuid stream = j::Uuid::parse("6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7").value();
  j::Uuid id;
  std::uint64_t last = 0;
  files::Uploads uploads;
};

TEST(Uploads, FilesLandInPrivateIndexFoldersOfOneBatch) {
  TempDir dir;
  Upload u(dir.path() / "uploads");
  const fs::path batch = u.uploads.pending->batch;
  EXPECT_EQ(batch.parent_path(), dir.path() / "uploads");
  EXPECT_TRUE(batch.filename().string().starts_with("batch-"));
  EXPECT_TRUE(j::Uuid::parse(batch.filename().string().substr(6)).ok());
  EXPECT_EQ(mode_of(dir.path() / "uploads"), 0700u);
  EXPECT_EQ(mode_of(batch), 0700u);

  ASSERT_TRUE(u.file("same.txt", "hello"));
  ASSERT_TRUE(u.file("same.txt", std::string(30000, 'z')));  // two chunks
  ASSERT_TRUE(u.file("empty.txt", ""));
  auto complete = u.send({{"kind", "complete"}});
  EXPECT_TRUE(complete.messages.empty());
  ASSERT_TRUE(complete.files);
  ASSERT_EQ(complete.files->size(), 3u);
  EXPECT_EQ((*complete.files)[0], batch / "0" / "same.txt");
  EXPECT_EQ((*complete.files)[1], batch / "1" / "same.txt");
  EXPECT_EQ(mode_of(batch / "1"), 0700u);
  EXPECT_EQ(mode_of((*complete.files)[0]), 0600u);
  std::ifstream in((*complete.files)[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");

  // Commands now fail, except that the report of the page's answer applies once.
  EXPECT_TRUE(files::complete_upload(u.uploads, u.stream, u.id, u.last + 1, true).empty());
  auto reported = files::complete_upload(u.uploads, u.stream, u.id, u.last, true);
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0]["event"], "closed");
  EXPECT_EQ(j::write(reported[1]), j::write(files::ack_event(u.stream, u.id, u.last, true, "")));
  EXPECT_FALSE(u.uploads.pending);
  EXPECT_TRUE(fs::exists((*complete.files)[2]));  // the page reads them now
}

TEST(Uploads, EveryBrokenRuleEndsTheRequestWithTheGenericFailure) {
  const std::string big(24577, 'b');
  struct Case {
    const char* name;
    std::function<files::Outcome(Upload&)> steps;
  };
  const std::vector<Case> cases = {
      {"a skipped sequence", [](Upload& u) { return u.send(Upload::begin("a", 1), 2); }},
      {"a repeated sequence", [](Upload& u) { u.send(Upload::begin("a", 1)); return u.send(Upload::chunk(0, "x"), 1); }},
      {"a reserved name", [](Upload& u) { return u.send(Upload::begin("Lpt3.log", 1)); }},
      {"a name over 255 bytes", [](Upload& u) { return u.send(Upload::begin([] { std::string n; for (int i = 0; i < 86; ++i) n += "报"; return n; }(), 1)); }},
      {"an attachment over 20 MiB", [](Upload& u) { return u.send(Upload::begin("a", files::max_file_bytes + 1)); }},
      {"a chunk skipping ahead", [](Upload& u) { u.send(Upload::begin("a", 4)); return u.send(Upload::chunk(1, "x")); }},
      {"a chunk past the size", [](Upload& u) { u.send(Upload::begin("a", 1)); return u.send(Upload::chunk(0, "xy")); }},
      {"a chunk repeating data", [](Upload& u) { u.send(Upload::begin("a", 2)); u.send(Upload::chunk(0, "x")); return u.send(Upload::chunk(0, "x")); }},
      {"a non-canonical chunk", [](Upload& u) { u.send(Upload::begin("a", 1)); return u.send({{"kind", "chunk"}, {"offset", 0}, {"data", "YR=="}}); }},
      {"an oversized chunk", [big](Upload& u) { u.send(Upload::begin("a", big.size())); return u.send(Upload::chunk(0, big)); }},
      {"an early end", [](Upload& u) { u.send(Upload::begin("a", 2)); return u.send({{"kind", "end"}}); }},
      {"a begin while writing", [](Upload& u) { u.send(Upload::begin("a", 2)); return u.send(Upload::begin("b", 2)); }},
      {"complete with nothing", [](Upload& u) { return u.send({{"kind", "complete"}}); }},
      {"complete while writing", [](Upload& u) { u.file("a", "1"); u.send(Upload::begin("b", 1)); return u.send({{"kind", "complete"}}); }},
      {"a command after complete", [](Upload& u) { u.file("a", "1"); u.send({{"kind", "complete"}}); return u.send({{"kind", "end"}}); }},
      {"an eleventh attachment", [](Upload& u) { for (int i = 0; i < 10; ++i) u.file("f", "1"); return u.send(Upload::begin("f", 1)); }},
      {"the deadline passed", [](Upload& u) { u.now += files::request_lifetime + std::chrono::nanoseconds(1); return u.send(Upload::begin("a", 1)); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Upload u(dir.path());
    const fs::path batch = u.uploads.pending->batch;
    EXPECT_TRUE(Upload::failed(c.steps(u))) << c.name;
    EXPECT_FALSE(u.uploads.pending) << c.name;
    EXPECT_FALSE(fs::exists(batch)) << c.name;
  }

  TempDir dir;
  Upload single(dir.path(), false);
  ASSERT_TRUE(single.file("one", "1"));
  EXPECT_TRUE(Upload::failed(single.send(Upload::begin("two", 1)))) << "a second file without multiple";
  Upload in_time(dir.path());
  in_time.now += files::request_lifetime;
  EXPECT_TRUE(in_time.file("a", "1")) << "the last instant of the lifetime";
}

TEST(Uploads, ForeignCommandsCancelRefusalAndReplacement) {
  TempDir dir;
  Upload u(dir.path());
  const fs::path batch = u.uploads.pending->batch;
  // Another id: a failure ack with the command's own members, the request goes on.
  const auto other = j::Uuid::parse("3d8e5c1a-7b2f-4e90-b1c4-0a9f8e7d6c5b").value();
  auto foreign = files::handle_command(u.uploads, j::Value{{"type", "file-upload"}, {"stream", u.stream.to_string()},
                                                           {"id", other.to_string()}, {"sequence", 7},
                                                           {"action", {{"kind", "end"}}}});
  ASSERT_TRUE(foreign.ok());
  ASSERT_EQ(foreign->messages.size(), 1u);
  EXPECT_EQ(j::write(foreign->messages[0]), j::write(files::ack_event(u.stream, other, 7, false, files::failed_text)));
  EXPECT_FALSE(foreign->files);
  EXPECT_FALSE(files::handle_command(u.uploads, j::Value{{"type", "file-upload"}}).ok()) << "unreadable";
  EXPECT_FALSE(files::handle_command(u.uploads, j::Value{{"type", "other"}, {"stream", u.stream.to_string()},
                                                         {"id", u.id.to_string()}, {"sequence", 1},
                                                         {"action", {{"kind", "end"}}}}).ok());
  ASSERT_TRUE(u.file("a", "1"));

  // Refused by the page: the batch goes.
  u.send({{"kind", "complete"}});
  auto refused = files::complete_upload(u.uploads, u.stream, u.id, u.last, false);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[1]["message"], files::refused_text);
  EXPECT_FALSE(fs::exists(batch));

  // Cancel: closed, then ok, and no files for the page.
  Upload c(dir.path());
  auto cancelled = c.send({{"kind", "cancel"}});
  ASSERT_EQ(cancelled.messages.size(), 2u);
  EXPECT_EQ(cancelled.messages[0]["event"], "closed");
  EXPECT_EQ(cancelled.messages[1]["ok"], true);
  ASSERT_TRUE(cancelled.files);
  EXPECT_TRUE(cancelled.files->empty());

  // A new request first closes the pending one; too long an accept changes nothing.
  Upload r(dir.path());
  const auto first_id = r.id;
  EXPECT_EQ(files::open_request(r.uploads, r.stream, {false, std::string(2001, 'a')}).error().message(),
            "invalid file options");
  EXPECT_EQ(r.uploads.pending->id, first_id);
  auto reopened = files::open_request(r.uploads, r.stream, {false, std::string(2000, 'a')});
  ASSERT_TRUE(reopened.ok());
  ASSERT_EQ(reopened->size(), 2u);
  EXPECT_EQ(j::write((*reopened)[0]), j::write(files::closed_event(r.stream, first_id)));
  EXPECT_EQ((*reopened)[1]["event"], "open");

  // Dropping the state aborts the request.
  const fs::path last_batch = r.uploads.pending->batch;
  { files::Uploads moved = std::move(r.uploads); }
  EXPECT_FALSE(fs::exists(last_batch));
}

TEST(Uploads, OpeningSweepsOnlyStaleBatchFoldersAndRefusesALinkedRoot) {
  TempDir dir;
  const fs::path root = dir.path() / "uploads";
  fs::create_directories(root);
  const auto wall = std::chrono::system_clock::now();
  const auto age = [&](const fs::path& p, std::chrono::seconds old) {
    const auto t = std::chrono::duration_cast<std::chrono::nanoseconds>((wall - old).time_since_epoch()).count();
    const timespec times[2] = {{t / 1000000000, t % 1000000000}, {t / 1000000000, t % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  };
  const std::string uuid = "3d8e5c1a-7b2f-4e90-b1c4-0a9f8e7d6c5b";
  const fs::path stale = root / ("batch-" + uuid), kept = root / "batch-{6F1C2A3B-4D5E-4F60-8A71-92B3C4D5E6F7}",
                 foreign = root / "batch-not-a-uuid", target = dir.path() / "elsewhere",
                 link = root / "batch-00000000-0000-4000-8000-000000000001";
  for (const auto& p : {stale, kept, foreign, target}) fs::create_directories(p / "0");
  fs::create_directory_symlink(target, link);
  age(stale, std::chrono::seconds(86401));
  age(kept, std::chrono::seconds(86400));
  age(foreign, std::chrono::seconds(90000));
  age(target, std::chrono::seconds(90000));
  age(link, std::chrono::seconds(90000));

  files::Uploads uploads(root);
  const auto stream = j::Uuid::parse(uuid).value();
  ASSERT_TRUE(files::open_request(uploads, stream, {false, ""}, std::chrono::steady_clock::now(), wall).ok());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::exists(target / "0")) << "a link is not followed";
  EXPECT_TRUE(fs::is_symlink(link));

  fs::create_directory_symlink(root, dir.path() / "linked");
  files::Uploads linked(dir.path() / "linked");
  EXPECT_EQ(files::open_request(linked, stream, {false, ""}).error().message(), "附件目录不能是链接。");
  // A root reached through a linked parent is replaced by its canonical path.
  fs::create_directories(target / "inner");
  files::Uploads through(dir.path() / "elsewhere" / ".." / "elsewhere" / "inner");
  ASSERT_TRUE(files::open_request(through, stream, {false, ""}).ok());
  EXPECT_EQ(through.root, fs::canonical(target / "inner"));
}

TEST(LocalFolders, TheLinuxFolderRule) {
  TempDir dir;
  fs::create_directory(dir.path() / "sub");
  fs::create_directory_symlink(dir.path() / "sub", dir.path() / "link");
  std::ofstream(dir.path() / "file.txt") << "x";
  const std::string base = dir.path().string();
  EXPECT_EQ(*directories::check_local_directory(base + "/sub/../sub"), dir.path() / "sub");
  EXPECT_EQ(*directories::check_local_directory(base + "/link"), dir.path() / "sub");
  for (const std::string& bad : {std::string(), std::string("sub"), std::string("./sub"), base + "/file.txt",
                                 base + "/missing", std::string("/proc"), std::string("/proc/self"),
                                 std::string("/sys/kernel"), std::string("/dev"), base + std::string("\0x", 2),
                                 "/" + std::string(4096, 'a')})
    EXPECT_FALSE(directories::check_local_directory(bad).ok()) << bad;
  fs::create_directory(dir.path() / "bad\xff");
  EXPECT_FALSE(directories::check_local_directory(base + "/bad\xff").ok()) << "not UTF-8";
  // A link into a refused tree is refused once resolved.
  fs::create_directory_symlink("/proc", dir.path() / "procs");
  EXPECT_FALSE(directories::check_local_directory(base + "/procs").ok());
}

TEST(LocalFolders, FolderViewsListSortedSubFolders) {
  TempDir dir;
  for (const char* name : {"beta", "Alpha", "alpha2", "Zed", "bad\xff"}) fs::create_directory(dir.path() / name);
  fs::create_directory_symlink(dir.path() / "beta", dir.path() / "alias");
  std::ofstream(dir.path() / "notes.txt") << "x";
  auto view = directories::list_directory(dir.path().string(), true);
  ASSERT_TRUE(view.ok());
  const std::string base = dir.path().string();
  EXPECT_EQ(j::write(*view), R"({"entries":[{"name":"Alpha","path":")" + base + R"(/Alpha"},{"name":"alpha2","path":")" +
                                 base + R"(/alpha2"},{"name":"beta","path":")" + base + R"(/beta"},{"name":"Zed","path":")" +
                                 base + R"(/Zed"}],"error":"","location":"directory","multiple":true,"parent":")" +
                                 dir.path().parent_path().string() + R"(","path":")" + base + R"("})");
  EXPECT_TRUE((*directories::list_directory("/", false))["parent"].is_null());
  auto computer = directories::list_directory(std::nullopt, false);
  ASSERT_TRUE(computer.ok());
  EXPECT_EQ(j::write((*computer)["entries"][0]), R"({"name":"/","path":"/"})");
  EXPECT_EQ((*computer)["location"], "computer");
}

TEST(LocalFolders, LongListingsAreCutAtFiveHundred) {
  TempDir dir;
  for (int i = 0; i < 500; ++i) fs::create_directory(dir.path() / ("d" + std::to_string(1000 + i)));
  auto full = directories::list_directory(dir.path().string(), false);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ((*full)["entries"].size(), 500u);
  EXPECT_EQ((*full)["error"], "");
  fs::create_directory(dir.path() / "d0999");
  auto cut = directories::list_directory(dir.path().string(), false);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ((*cut)["entries"].size(), 500u);
  EXPECT_EQ((*cut)["entries"][0]["name"], "d0999");
  EXPECT_EQ((*cut)["error"], directories::truncated_text);
}

// HOME points at a fixture for the life of the object.
class Home {
public:
  explicit Home(const fs::path& home) {
    if (const char* h = std::getenv("HOME")) saved_ = h;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~Home() {
    if (saved_) ::setenv("HOME", saved_->c_str(), 1);
    else ::unsetenv("HOME");
  }

private:
  std::optional<std::string> saved_;
};

TEST(LocalFolders, TheCheckNamesWhatItRefuses) {
  TempDir dir;
  std::ofstream(dir.path() / "file.txt") << "x";
  fs::create_directory_symlink("/proc", dir.path() / "procs");
  const std::string base = dir.path().string();
  struct Case {
    std::string path;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{"", "请选择本机绝对目录路径。"},
                                         {"relative/dir", "请选择本机绝对目录路径。"},
                                         {"/" + std::string(4096, 'a'), "请选择本机绝对目录路径。"},
                                         {"/proc/self", "不支持网络或设备路径。"},
                                         {"/tmp/../dev/shm", "不支持网络或设备路径。"},
                                         {base + "/procs", "不支持网络或设备路径。"},
                                         {base + "/file.txt", "所选路径不是文件夹。"}})
    EXPECT_EQ(directories::check_local_directory(c.path).error().message(), c.error) << c.path;
  EXPECT_EQ(directories::check_local_directory(base + "/missing").error().message(), common::os_error_text(ENOENT));
}

TEST(LocalFolders, NamesSortCaseInsensitivelyByCodePoint) {
  struct Case {
    const char* a;
    const char* b;
    bool before;
  };
  for (const auto& c : std::vector<Case>{{"A", "a", false}, {"a", "A", false}, {"a", "b", true}, {"B", "a", false},
                                         {"ab", "abc", true}, {"Z", "ä", true}, {"ΟΔΟΣ", "οδος", false},
                                         {"ΟΔΟΣ", "οδοσ", true}, {"", "a", true}})
    EXPECT_EQ(directories::compare_names(c.a, c.b), c.before) << c.a << " / " << c.b;
  TempDir dir;
  for (const char* name : {"b", "A", "a"}) fs::create_directory(dir.path() / name);
  auto view = directories::list_directory(dir.path().string(), false);
  ASSERT_TRUE(view.ok());
  std::string order;
  for (const auto& e : (*view)["entries"]) order += e["name"].get<std::string>();
  EXPECT_TRUE(order == "Aab" || order == "aAb") << order;  // A and a keep their listing order
}

TEST(LocalFolders, MountTablesGiveRemovableMountsAndTypes) {
  const std::string mountinfo =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 8:17 / /media/u/USB\\040KEY rw shared:20 - vfat /dev/sdb1 rw\n"
      "41 22 0:52 / /mnt/share rw - nfs4 server:/x rw\n"
      "42 22 0:60 / /run/media/u/disk rw - fuseblk /dev/sdc1 rw\n"
      "43 22 0:61 / /mnt rw - tmpfs tmpfs rw\n"
      "44 22 0:62 / /home/u/sshfs rw - fuse.sshfs u@h:/ rw\n"
      "broken line\n"
      "45 22 0:61 / /media/a rw - tmpfs tmpfs rw\n";
  EXPECT_EQ(directories::removable_mounts(mountinfo),
            (std::vector<std::string>{"/media/a", "/media/u/USB KEY", "/mnt/share", "/run/media/u/disk"}));
  EXPECT_EQ(directories::mount_type(mountinfo, "0:60"), "fuseblk");
  EXPECT_EQ(directories::mount_type(mountinfo, "0:62"), "fuse.sshfs");
  EXPECT_EQ(directories::mount_type(mountinfo, "9:9"), std::nullopt);
}

class Picker : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "home" / "projects");
    fs::create_directories(dir.path() / "other");
  }
  std::string home() const { return (dir.path() / "home").string(); }
  common::Result<directories::Outcome> send(j::Value action, std::optional<j::Uuid> id = {}) {
    return directories::handle_command(
        slot, j::Value{{"type", "directory-picker"}, {"stream", stream.to_string()},
                       {"id", (id ? *id : slot->id).to_string()}, {"action", std::move(action)}},
        now);
  }
  static j::Value select(std::vector<std::string> paths) { return {{"kind", "select"}, {"paths", paths}}; }

  TempDir dir;
  Home fixture{dir.path() / "home"};
  std::optional<directories::PendingRequest> slot;
  directories::Instant now = std::chrono::steady_clock::time_point(std::chrono::hours(5));
  j::Uuid stream = j::Uuid::parse("6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7").value();
};

TEST_F(Picker, OpensOnTheDefaultOrTheHomeFolderElseTheComputer) {
  auto opened = directories::open_request(slot, stream, {false, std::nullopt}, now);
  ASSERT_TRUE(opened.ok());
  ASSERT_EQ(opened->size(), 1u);
  EXPECT_EQ((*opened)[0]["view"]["path"], home());
  EXPECT_EQ((*opened)[0]["view"]["entries"][0]["name"], "projects");
  const auto first = slot->id;

  auto missing = directories::open_request(slot, stream, {true, dir.path().string() + "/nowhere"}, now);
  ASSERT_TRUE(missing.ok());
  ASSERT_EQ(missing->size(), 2u);
  EXPECT_EQ(j::write((*missing)[0]), R"({"id":")" + first.to_string() + R"(","stream":")" + stream.to_string() +
                                         R"(","type":"directory-picker","view":null})");
  EXPECT_EQ((*missing)[1]["view"]["location"], "computer");
  EXPECT_EQ((*missing)[1]["view"]["error"], "");
  EXPECT_TRUE((*missing)[1]["view"]["multiple"]);

  const auto kept = slot->id;
  EXPECT_EQ(directories::open_request(slot, stream, {false, std::string(4097, 'a')}, now).error().message(),
            "invalid default directory");
  EXPECT_EQ(slot->id, kept);
}

TEST_F(Picker, BrowsingSelectingAndThePagesAnswer) {
  ASSERT_TRUE(directories::open_request(slot, stream, {false, dir.path().string()}, now).ok());
  auto browsed = send({{"kind", "browse"}, {"path", ""}});
  ASSERT_TRUE(browsed.ok());
  EXPECT_EQ(browsed->messages.at(0)["view"]["path"], home());
  auto bad = send({{"kind", "browse"}, {"path", "relative"}});
  EXPECT_EQ(bad->messages.at(0)["view"]["error"], directories::browse_failed_text);
  EXPECT_EQ(bad->messages.at(0)["view"]["path"], home()) << "the previous listing stays";
  EXPECT_EQ(send({{"kind", "roots"}})->messages.at(0)["view"]["location"], "computer");

  const std::string projects = home() + "/projects", other = dir.path().string() + "/other";
  for (const auto& paths : std::vector<std::vector<std::string>>{
           {}, std::vector<std::string>(33, projects), {projects, other}, {projects + "/x"}}) {
    auto refused = send(select(paths));
    EXPECT_EQ(refused->messages.at(0)["view"]["error"], directories::select_failed_text) << paths.size();
    EXPECT_FALSE(refused->selection);
  }
  auto twice = send(select({projects}));
  ASSERT_TRUE(twice->selection);
  EXPECT_EQ(*twice->selection, std::vector<std::string>{projects});
  EXPECT_TRUE(twice->messages.empty());
  EXPECT_TRUE(send({{"kind", "roots"}})->messages.empty()) << "ignored while the page answers";

  auto refused = directories::complete_request(slot, stream, slot->id, false);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["view"]["error"], directories::select_refused_text);
  EXPECT_TRUE(send(select({projects}))->selection);
  const auto id = slot->id;
  EXPECT_TRUE(directories::complete_request(slot, stream, j::Uuid{}, true).empty());
  auto ended = directories::complete_request(slot, stream, id, true);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_TRUE(ended[0]["view"].is_null());
  EXPECT_FALSE(slot);
}

TEST_F(Picker, ManyPathsCountAsGivenAndRepeatsAreHandedOutOnce) {
  ASSERT_TRUE(directories::open_request(slot, stream, {true, std::nullopt}, now).ok());
  const std::string projects = home() + "/projects";
  auto chosen = send(select({projects, home() + "/../home/projects/.", dir.path().string() + "/other"}));
  ASSERT_TRUE(chosen->selection);
  EXPECT_EQ(*chosen->selection, (std::vector<std::string>{projects, dir.path().string() + "/other"}));
}

TEST_F(Picker, OtherIdsAreIgnoredAndTheDeadlineEndsTheRequest) {
  ASSERT_TRUE(directories::open_request(slot, stream, {false, std::nullopt}, now).ok());
  auto foreign = send({{"kind", "roots"}}, j::Uuid{});
  EXPECT_TRUE(foreign->messages.empty());
  EXPECT_FALSE(foreign->selection);
  EXPECT_EQ(directories::handle_command(slot, j::Value{{"type", "x"}, {"stream", stream.to_string()},
                                                      {"id", slot->id.to_string()}, {"action", {{"kind", "roots"}}}})
                .error()
                .message(),
            "invalid directory command");
  now += directories::request_lifetime - std::chrono::nanoseconds(1);
  EXPECT_EQ(send({{"kind", "roots"}})->messages.size(), 1u);
  now += std::chrono::nanoseconds(1);
  auto expired = send({{"kind", "roots"}});
  ASSERT_EQ(expired->messages.size(), 1u);
  EXPECT_TRUE(expired->messages[0]["view"].is_null());
  ASSERT_TRUE(expired->selection);
  EXPECT_TRUE(expired->selection->empty());
  EXPECT_FALSE(slot);

  ASSERT_TRUE(directories::open_request(slot, stream, {false, std::nullopt}, now).ok());
  auto cancelled = send({{"kind", "cancel"}});
  EXPECT_TRUE(cancelled->messages.at(0)["view"].is_null());
  EXPECT_TRUE(cancelled->selection && cancelled->selection->empty());
}

TEST(WorkspaceFolders, PathsInsideTheSpaceOnly) {
  TempDir dir;
  Home fixture(dir.path());
  const fs::path space = dir.path() / "云盘文件" / "共享文件";
  EXPECT_EQ(directories::workspace_folder(directories::Space::team, "").error().message(), "云盘目录不可用");
  fs::create_directories(space / "a" / "COM10");
  fs::create_directories(dir.path() / "outside");
  fs::create_directory_symlink(dir.path() / "outside", space / "escape");
  std::ofstream(space / "a" / "file") << "x";
  EXPECT_EQ(*directories::workspace_folder(directories::Space::team, ""), space);
  EXPECT_EQ(*directories::workspace_folder(directories::Space::team, "a/COM10"), space / "a" / "COM10");
  struct Case {
    std::string path;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{"/a", "云盘目录无效"},       {"a/", "云盘目录无效"},
                                         {"a//b", "云盘目录无效"},     {"a/..", "云盘目录无效"},
                                         {"a.", "云盘目录无效"},       {"a ", "云盘目录无效"},
                                         {"a\\b", "云盘目录无效"},     {"con", "云盘目录无效"},
                                         {"Con.txt", "云盘目录无效"},  {"lpt9", "云盘目录无效"},
                                         {"COM0", "云盘目录无效"},     {"50%", "云盘目录无效"},
                                         {"a\x7f", "云盘目录无效"},    {std::string(256, 'n'), "云盘目录无效"},
                                         {std::string(2049, 'n'), "云盘目录无效"},
                                         {"missing", "目标目录不可用"}, {"a/file", "目标目录无效"},
                                         {"escape", "目标目录无效"}})
    EXPECT_EQ(directories::workspace_folder(directories::Space::team, c.path).error().message(), c.error) << c.path;
  std::string long_path;
  for (int i = 0; i < 10; ++i) long_path += std::string(200, 'n') + "/";
  long_path += std::string(38, 'n');
  ASSERT_EQ(long_path.size(), 2048u);
  EXPECT_EQ(directories::workspace_folder(directories::Space::team, long_path).error().message(), "目标目录不可用")
      << "2048 units pass the length test";
  EXPECT_EQ(directories::workspace_folder(directories::Space::personal, "").error().message(), "云盘目录不可用");
}

}  // namespace
}  // namespace bridge
