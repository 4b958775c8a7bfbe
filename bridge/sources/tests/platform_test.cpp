#include <gtest/gtest.h>

#include "bridge/sources/platform.hpp"
#include "bridge/formats/tests/expect.hpp"

namespace bridge {
namespace {

using records_test::check_rows;

TEST(PlatformProcess, WritesAndReadsTheProcessRecord) {
  const platform::Process plain{4242, "/usr/lib/chromium/chromium", "2026-03-14T09:26:53.5890000Z", 9222, std::nullopt};
  EXPECT_EQ(plain.to_json(),
            R"({"pid":4242,"executable":"/usr/lib/chromium/chromium","started":"2026-03-14T09:26:53.5890000Z","port":9222,"inspector":null})");
  platform::Process with_inspector = plain;
  with_inspector.inspector = 9229;
  EXPECT_EQ(with_inspector.to_json(),
            R"({"pid":4242,"executable":"/usr/lib/chromium/chromium","started":"2026-03-14T09:26:53.5890000Z","port":9222,"inspector":9229})");

  auto back = platform::Process::from_json(with_inspector.to_json());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, with_inspector);
  auto without = platform::Process::from_json(R"({"pid":4242,"executable":"/usr/lib/chromium/chromium","started":"2026-03-14T09:26:53.5890000Z","port":9222})");
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(*without, plain);
  for (std::string_view none : {"null", "null \r\n", "\xEF\xBB\xBFnull"}) {
    auto r = platform::Process::from_json(none);
    ASSERT_TRUE(r.ok()) << none;
    EXPECT_FALSE(*r);
  }

  check_rows(
      {
          {R"([1,"e","s",2,null])", ""},
          {R"({"pid":1,"executable":"e","started":"s","port":70000})",
           "invalid value: integer `70000`, expected u16 at line 1 column 52"},
          {R"({"pid":1,"executable":"e","started":"s","port":-1})",
           "invalid value: integer `-1`, expected u16 at line 1 column 49"},
          {R"({"pid":4294967296,"executable":"e","started":"s","port":1})",
           "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
          {R"({"pid":1,"executable":"e","started":"s","port":1,"inspector":1.0})",
           "invalid type: floating point `1.0`, expected u16 at line 1 column 64"},
          {R"({"pid":1,"executable":"e","started":"s"})", "missing field `port` at line 1 column 40"},
          {R"({"pid":1,"executable":"e","started":"s","port":1,"cmd":""})",
           "unknown field `cmd`, expected one of `pid`, `executable`, `started`, `port`, `inspector` at line 1 column 55"},
          {R"([1,"e","s",2])", "invalid length 4, expected struct Process with 5 elements at line 1 column 13"},
          {"", "EOF while parsing a value at line 1 column 0"},
          {"null null", "trailing characters at line 1 column 6"},
      },
      [](const std::string& text) { return platform::Process::from_json(text); });

  const std::vector<std::uint32_t> pids = {7, 4294967295u, 7};
  EXPECT_EQ(platform::process_ids_to_json(pids), "[7,4294967295,7]");
  EXPECT_EQ(platform::process_ids_to_json({}), "[]");
}

TEST(PlatformObservation, ReadsTheInstallationVerdict) {
  auto attached = platform::Observation::from_json(
      R"({"installed":true,"executable":"/opt/app/app","running":true,"process":{"pid":9,"executable":"/opt/app/app","started":"s","port":9222,"inspector":null},"reason":""})");
  ASSERT_TRUE(attached.ok()) << attached.error().message();
  EXPECT_EQ(attached->executable, std::string("/opt/app/app"));
  EXPECT_EQ(attached->process, (platform::Process{9, "/opt/app/app", "s", 9222, std::nullopt}));

  check_rows(
      {
          {R"({"installed":false,"running":false,"process":null,"reason":"未找到可核验的应用安装。"})", ""},
          {R"([true,null,false,null,"r"])", ""},
          {R"({"installed":true,"running":false})", "missing field `reason` at line 1 column 34"},
          {R"({"installed":"yes","running":false,"reason":""})",
           "invalid type: string \"yes\", expected a boolean at line 1 column 18"},
          {R"({"installed":true,"running":false,"reason":"","pid":1})",
           "unknown field `pid`, expected one of `installed`, `executable`, `running`, `process`, `reason` at line 1 column 52"},
          {R"({"installed":true,"running":false,"reason":"","process":{"pid":1}})",
           "missing field `executable` at line 1 column 65"},
          {R"({"installed":true,"running":false,"reason":null})", "invalid type: null, expected a string at line 1 column 47"},
          {R"([true,null,false,null])", "invalid length 4, expected struct Observation with 5 elements at line 1 column 22"},
          {"null", "invalid type: null, expected struct Observation at line 1 column 4"},
      },
      [](const std::string& text) { return platform::Observation::from_json(text); });
}

TEST(PlatformRecords, RequiredMembersAndNulls) {
  using records_test::check_members;
  const std::vector<std::string> process = {"pid", "executable", "started", "port"};
  check_members(R"({"pid":1,"executable":"e","started":"s","port":2,"inspector":3})", process, process,
                [](const std::string& t) { return platform::Process::from_json(t); });
  const std::vector<std::string> observation = {"installed", "running", "reason"};
  check_members(R"({"installed":true,"executable":"e","running":false,"process":null,"reason":""})", observation,
                observation, [](const std::string& t) { return platform::Observation::from_json(t); });
}

}  // namespace
}  // namespace bridge
