#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "host/formats/host_files.hpp"
#include "host/formats/links.hpp"
#include "host/formats/tests/json_text.hpp"

namespace {

using namespace host_files;
using host_formats_test::outcome;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

ConnectionRecord vector_record() {
  const std::string base = "https://workspace.example.test/";
  const std::string device = "3f2b8c1e-5d4a-4e6b-9a7c-2d1e0f3b4a59";
  const std::string password = "p@ss w/rd&#1";
  return {"personal_alice",
          device,
          password,
          links::invite_link(base, device, password, links::LinkMode::none()),
          links::invite_link(base, device, password, links::LinkMode::screen()),
          "2026-03-14T09:26:53.589+00:00"};
}

class TempDir : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/host-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST(HostFiles, CredentialStateGolden) {
  EXPECT_EQ(HostCredentialState::serialize({"u-1", "p\"w\\", "personal_bob"}),
            "{\n  \"deskUserUuid\": \"u-1\",\n  \"deskUserPassword\": \"p\\\"w\\\\\",\n"
            "  \"deskUserInstanceId\": \"personal_bob\"\n}");
}

TEST(HostFiles, ConnectionRecordMatchesTheSharedVector) {
  const std::string vector = read_all(ORVELLA_VECTOR_DIR "/connection.json");
  ASSERT_FALSE(vector.empty());
  EXPECT_EQ(ConnectionRecord::serialize(vector_record()), vector);
  EXPECT_EQ(vector.back(), '}');
  EXPECT_EQ(std::count(vector.begin(), vector.end(), '\n'), 7);
  EXPECT_EQ(vector.find('\r'), std::string::npos);
  auto back = ConnectionRecord::from_json(vector);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, vector_record());
  EXPECT_EQ(link_record_document(vector_record()), vector + "\n");
}

TEST(HostFiles, ConnectionRecordWithoutScreenUrl) {
  ConnectionRecord r{"", "d", "p", "u", std::nullopt, "t"};
  EXPECT_EQ(ConnectionRecord::serialize(r),
            "{\n  \"instanceId\": \"\",\n  \"device\": \"d\",\n  \"password\": \"p\",\n  \"url\": \"u\",\n"
            "  \"updatedAt\": \"t\"\n}");
}

TEST(HostFiles, CredentialStateReadOutcomes) {
  struct Case {
    std::string text;
    std::string outcome;
  } cases[] = {
      {R"({"deskUserUuid":"u","deskUserPassword":"p"})", "ok"},
      {R"({"deskUserUuid":"u","deskUserPassword":"p","deskUserInstanceId":"i","note":[1]})" "\n", "ok"},
      {R"({"deskUserUuid":"u","deskUserPassword":"p","deskUserInstanceId":null})",
       "invalid type: null, expected a string at line 1 column 68"},
      {R"({"deskUserUuid":"u"})", "missing field `deskUserPassword` at line 1 column 20"},
      {R"({"deskUserUuid":"u","deskUserPassword":"p"}{})", "trailing characters at line 1 column 44"},
      {R"({"deskUserUuid":"u","deskUserUuid":"v","deskUserPassword":"p"})",
       "duplicate field `deskUserUuid` at line 1 column 35"},
      {R"(["u","p"])", "ok"},
      {R"(["u"])", "invalid length 1, expected struct HostCredentialState with 3 elements at line 1 column 5"},
      {"\xEF\xBB\xBF{\"deskUserUuid\":\"u\",\"deskUserPassword\":\"p\"}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(HostCredentialState::from_json(c.text)), c.outcome) << c.text;
  auto r = HostCredentialState::from_json(R"(["u","p"])");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (HostCredentialState{"u", "p", ""}));
}

TEST(HostFiles, ConnectionRecordReadOutcomes) {
  struct Case {
    std::string text;
    std::string outcome;
  } cases[] = {
      {R"({"instanceId":"i","device":"d","password":"p","url":"u","updatedAt":"not a time"})", "ok"},
      {R"({"instanceId":"i","device":"d","password":"p","url":"u","screenUrl":null,"updatedAt":"t"})", "ok"},
      {R"({"instanceId":"i","device":"d","password":"p","url":"u"})", "missing field `updatedAt` at line 1 column 56"},
      {R"(["i","d","p","u",null,"t"])", "ok"},
      {R"(["i","d","p","u","s"])",
       "invalid length 5, expected struct ConnectionRecord with 6 elements at line 1 column 21"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(ConnectionRecord::from_json(c.text)), c.outcome) << c.text;
  auto r = ConnectionRecord::from_json(R"({"instanceId":"i","device":"d","password":"p","url":"u","updatedAt":"t"})");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->screen_url);
}

TEST(HostFiles, WindowListDocument) {
  EXPECT_EQ(window_list_document({}), "[]\n");
  const AppWindowListEntry entries[] = {
      {"window:4194305:0", 4194305, 4242, "Editor", "Dokument – Überblick", WindowBounds{-8, -31, 1936, 1056}},
      {"window:7:0", 7, std::nullopt, "", "t", std::nullopt},
  };
  EXPECT_EQ(window_list_document(entries),
            "[\n"
            "  {\n"
            "    \"id\": \"window:4194305:0\",\n"
            "    \"hwnd\": 4194305,\n"
            "    \"pid\": 4242,\n"
            "    \"app_name\": \"Editor\",\n"
            "    \"title\": \"Dokument – Überblick\",\n"
            "    \"bounds\": {\n"
            "      \"x\": -8,\n"
            "      \"y\": -31,\n"
            "      \"width\": 1936,\n"
            "      \"height\": 1056\n"
            "    }\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"window:7:0\",\n"
            "    \"hwnd\": 7,\n"
            "    \"pid\": null,\n"
            "    \"app_name\": \"\",\n"
            "    \"title\": \"t\"\n"
            "  }\n"
            "]\n");
}

TEST_F(TempDir, WriteCreatesFoldersAndIsOwnerOnly) {
  const auto path = dir_ / "a" / "b" / "host-state.json";
  ASSERT_TRUE(write_credential_state(path, {"u", "p", "i"}).ok());
  const std::string text = read_all(path);
  EXPECT_EQ(text, HostCredentialState::serialize({"u", "p", "i"}));
  EXPECT_EQ(text.back(), '}');
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A rewrite replaces the whole content and narrows a wider mode.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(write_file(path, "{}").ok());
  EXPECT_EQ(read_all(path), "{}");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TempDir, WriteWithoutFolderPartUsesTheWorkingFolder) {
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  const auto result = write_connection_record("connection.json", vector_record());
  std::filesystem::current_path(old);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(read_all(dir_ / "connection.json"), ConnectionRecord::serialize(vector_record()));
}

TEST_F(TempDir, WriteFailuresAreReported) {
  { std::ofstream(dir_ / "file") << "x"; }
  const auto under_file = write_file(dir_ / "file" / "state.json", "{}");
  ASSERT_FALSE(under_file.ok());
  EXPECT_THAT(under_file.error().chain(), ::testing::HasSubstr("Not a directory (os error 20)"));
  std::filesystem::create_directory(dir_ / "folder");
  const auto onto_folder = write_file(dir_ / "folder", "{}");
  ASSERT_FALSE(onto_folder.ok());
  EXPECT_THAT(onto_folder.error().chain(), ::testing::HasSubstr("Is a directory (os error 21)"));
  EXPECT_EQ(read_all(dir_ / "file"), "x");
}

}  // namespace
