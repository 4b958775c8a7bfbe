#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bridge/sources/host_program.hpp"
#include "bridge/formats/tests/expect.hpp"

namespace bridge {
namespace {

namespace fs = std::filesystem;
using records_test::check_rows;
using records_test::Row;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string kConnection =
    R"({"instanceId":"personal_bob","url":"https://h/#/remote?device=d&password=pw","screenUrl":"https://h/#/remote?device=d&password=pw&mode=screen","device":"d","password":"pw","updatedAt":"2026-03-14T09:26:53Z"})";

// A connection record of exactly `size` bytes (the instance id takes up the rest).
std::string connection_of_size(std::size_t size) {
  std::string text = kConnection;
  const std::string name = "personal_bob";
  text.replace(text.find(name), name.size(), name + std::string(size - text.size(), 'b'));
  return text;
}

class TempDir : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/records-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return dir_ / name;
  }
  fs::path dir_;
};

TEST(HostProgramConnection, ReadsTheRecordTheHostWrites) {
  const std::string vector = slurp(fs::path(ORVELLA_VECTORS_DIR) / "connection.json");
  ASSERT_FALSE(vector.empty());
  auto record = host_program::Connection::from_json(vector);
  ASSERT_TRUE(record.ok()) << record.error().message();
  EXPECT_EQ(record->instance_id, "personal_alice");
  EXPECT_EQ(record->device, "3f2b8c1e-5d4a-4e6b-9a7c-2d1e0f3b4a59");
  EXPECT_EQ(record->password.reveal(), "p@ss w/rd&#1");
  EXPECT_EQ(record->url.find("https://workspace.example.test/#/remote?"), 0u);
  EXPECT_TRUE(record->screen_url.ends_with("&mode=screen"));
  EXPECT_EQ(record->updated_at, "2026-03-14T09:26:53.589+00:00");

  std::ostringstream printed;
  printed << *record;
  EXPECT_EQ(printed.str().find("p@ss"), std::string::npos);
  EXPECT_NE(printed.str().find(R"("password":"<redacted>")"), std::string::npos);
}

TEST(HostProgramConnection, RefusesAnythingButTheSixMembers) {
  check_rows(
      {
          {kConnection + "\n", ""},
          {R"(["i","u","s","d","p","t"])", ""},
          {R"({"instanceId":"i","url":"u","device":"d","password":"p","updatedAt":"t"})",
           "missing field `screenUrl` at line 1 column 72"},
          {R"({"instanceId":"i","url":"u","screenUrl":null,"device":"d","password":"p","updatedAt":"t"})",
           "invalid type: null, expected a string at line 1 column 44"},
          {R"({"instanceId":"i","url":"u","screenUrl":"s","device":"d","password":"p","updatedAt":"t","pid":1})",
           "unknown field `pid`, expected one of `instanceId`, `url`, `screenUrl`, `device`, `password`, `updatedAt` at line 1 column 94"},
          {R"({"instanceId":"i","instanceId":"i"})", "duplicate field `instanceId` at line 1 column 31"},
          {kConnection + "{}", "trailing characters at line 1 column 208"},
          {"", "EOF while parsing a value at line 1 column 0"},
          {R"(["i","u","s","d","p"])", "invalid length 5, expected struct Connection with 6 elements at line 1 column 21"},
          {R"({"instanceId":"i","url":"u","screenUrl":"s","device":"d","password":7,"updatedAt":"t"})",
           "invalid type: integer `7`, expected a string at line 1 column 69"},
      },
      [](const std::string& text) { return host_program::Connection::from_json(text); });
}

using HostProgramConnectionFile = TempDir;

TEST_F(HostProgramConnectionFile, CountsMissingOversizedAndUnreadableRecordsAsAbsent) {
  auto missing = host_program::read_connection_file(dir_ / "connection.json");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);

  ASSERT_EQ(connection_of_size(16384).size(), 16384u);
  auto at_limit = host_program::read_connection_file(write("limit.json", connection_of_size(16384)));
  ASSERT_TRUE(at_limit.ok());
  ASSERT_TRUE(*at_limit);
  EXPECT_EQ((*at_limit)->instance_id.size(), 12u + 16384u - kConnection.size());

  auto over = host_program::read_connection_file(write("over.json", connection_of_size(16385)));
  ASSERT_TRUE(over.ok());
  EXPECT_FALSE(*over);

  for (const std::string& bad : {std::string("{}"), kConnection + R"({"x":1})",
                                 kConnection.substr(0, kConnection.size() - 1) + R"(,"extra":true})"}) {
    auto r = host_program::read_connection_file(write("bad.json", bad));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r) << bad;
  }

  // A path that can be opened but not read as a file.
  auto folder = host_program::read_connection_file(dir_);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(), "无法读取画面连接记录，请检查文件权限。");
}

TEST(HostProgramLink, KeepsTheTwoLinksOfTheHostsRecord) {
  auto link = host_program::Link::from_json(kConnection + "\r\n");
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(link->url, "https://h/#/remote?device=d&password=pw");
  EXPECT_EQ(link->screen_url, "https://h/#/remote?device=d&password=pw&mode=screen");
  check_rows(
      {
          {R"(["u","s"])", ""},
          {R"({"url":"u","screenUrl":"s","device":{"nested":[1,2,{"x":null}]}})", ""},
          {R"({"url":"u","device":"d"})", "missing field `screenUrl` at line 1 column 24"},
          {R"({"url":"u","url":"u"})", "duplicate field `url` at line 1 column 17"},
          {R"({"url":"u","screenUrl":null})", "invalid type: null, expected a string at line 1 column 27"},
          {R"(["u"])", "invalid length 1, expected struct Link with 2 elements at line 1 column 5"},
          {"", "EOF while parsing a value at line 1 column 0"},
      },
      [](const std::string& text) { return host_program::Link::from_json(text); });
}

TEST(HostProgramWindow, ReadsListsAndRefusesBadProcessIds) {
  auto list = host_program::Window::list_from_json(
      R"([{"id":"window:4194305:0","hwnd":4194305,"pid":4242,"title":"Editor","app_name":"gedit","bounds":{"x":0,"y":0}},)"
      R"({"id":"77","pid":4294967295,"title":"","app_name":"","app_user_model_id":null},)"
      R"(["78",1,"t","a","App.Id!Main"]])");
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0], (host_program::Window{"window:4194305:0", 4242, "Editor", "gedit", std::nullopt}));
  EXPECT_EQ((*list)[1], (host_program::Window{"77", 4294967295u, "", "", std::nullopt}));
  EXPECT_EQ((*list)[2], (host_program::Window{"78", 1, "t", "a", "App.Id!Main"}));

  const auto window = [](std::string_view pid) {
    return R"([{"id":"1","pid":)" + std::string(pid) + R"(,"title":"t","app_name":"a"}])";
  };
  check_rows(
      {
          {"[]", ""},
          {" [ ] \n", ""},
          {window("-1"), "invalid value: integer `-1`, expected u32 at line 1 column 19"},
          {window("4294967296"), "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
          {window("12.5"), "invalid type: floating point `12.5`, expected u32 at line 1 column 21"},
          {window("\"5\""), "invalid type: string \"5\", expected u32 at line 1 column 20"},
          {R"([{"id":"1","pid":1,"title":"t"}])", "missing field `app_name` at line 1 column 31"},
          {R"([{"id":"1","pid":1,"title":"t","app_name":null}])", "invalid type: null, expected a string at line 1 column 46"},
          {R"([["1",1,"t","a"]])", "invalid length 4, expected struct Window with 5 elements at line 1 column 16"},
          {R"({"id":"1"})", "invalid type: map, expected a sequence at line 1 column 1"},
          {"", "EOF while parsing a value at line 1 column 0"},
      },
      [](const std::string& text) { return host_program::Window::list_from_json(text); });
}

TEST(HostProgramEntry, ReadsListsInOrderWithRepeats) {
  auto list = host_program::Entry::list_from_json(R"([{"pid":7,"name":"first"},{"pid":7,"name":"later","path":"/x"},[8,"n"]])");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, (std::vector<host_program::Entry>{{7, "first"}, {7, "later"}, {8, "n"}}));
  check_rows(
      {
          {R"([{"pid":7}])", "missing field `name` at line 1 column 10"},
          {R"([{"pid":7,"pid":7,"name":"n"}])", "duplicate field `pid` at line 1 column 16"},
          {R"([{"pid":-7,"name":"n"}])", "invalid value: integer `-7`, expected u32 at line 1 column 10"},
          {R"([[7]])", "invalid length 1, expected struct Entry with 2 elements at line 1 column 4"},
          {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      },
      [](const std::string& text) { return host_program::Entry::list_from_json(text); });
}

TEST(HostProgramRecords, EveryMemberIsRequiredAndNeverNull) {
  using records_test::check_members;
  const std::vector<std::string> six = {"instanceId", "url", "screenUrl", "device", "password", "updatedAt"};
  check_members(kConnection, six, six, [](const std::string& t) { return host_program::Connection::from_json(t); });
  check_members(kConnection, {"url", "screenUrl"}, {"url", "screenUrl"},
                [](const std::string& t) { return host_program::Link::from_json(t); });
  const std::vector<std::string> window = {"id", "pid", "title", "app_name"};
  check_members(R"({"id":"1","pid":2,"title":"t","app_name":"a","app_user_model_id":"m","hwnd":1})", window, window,
                [](const std::string& t) { return host_program::Window::list_from_json("[" + t + "]"); });
  check_members(R"({"pid":2,"name":"n"})", {"pid", "name"}, {"pid", "name"},
                [](const std::string& t) { return host_program::Entry::list_from_json("[" + t + "]"); });
}

}  // namespace
}  // namespace bridge
