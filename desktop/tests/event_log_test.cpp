#include "desktop/runtime/event_log.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/core/random.hpp"

namespace {

namespace rt = desktop::runtime;
using bridge::agent::BridgeStatus;
using bridge::agent::ServiceState;

class EventLog : public ::testing::Test {
protected:
  EventLog() : dir_(std::filesystem::temp_directory_path() / ("orvella-log-" + common::random::hex(8))) {}
  ~EventLog() override { std::filesystem::remove_all(dir_); }
  std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path dir_;
};

TEST_F(EventLog, FirstAppendCreatesTheFolderAndWritesOneSortedCompactLine) {
  const auto log = dir_ / "a" / "b" / "bridge.log";
  rt::append_event(log, rt::start_event("https://x"));
  const auto text = read(log);
  ASSERT_EQ(text.back(), '\n');
  const auto t = text.find("\"timeMs\":");
  ASSERT_NE(t, std::string::npos);
  const auto digits = text.substr(t + 9, text.find(',', t) - t - 9);
  EXPECT_NEAR(std::stod(digits), static_cast<double>(rt::time_ms()), 60000.0);
  EXPECT_EQ(text, R"({"event":"application-start","server":"https://x","timeMs":)" + digits + R"(,"version":"0.1.10"})" "\n");
}

TEST_F(EventLog, StatusEventsCarryNoPairingCodeAndEscapeTheirTexts) {
  BridgeStatus s;
  s.pairing = bridge::agent::Pairing{"SECRETCODE123456", 5};
  s.service = ServiceState::reconnecting;
  s.error = "a \"quoted\"\nline";
  const auto line = common::json::write(rt::status_event("https://x", s));
  EXPECT_EQ(line,
            R"({"connectionId":null,"error":"a \"quoted\"\nline","event":"bridge-status","paired":false,"server":"https://x","service":"reconnecting"})");
  s.connection_id = common::json::Uuid::parse("AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA").value();
  EXPECT_EQ(rt::status_event("https://x", s)["connectionId"], "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
}

TEST_F(EventLog, RotatesAtOneMebibyte) {
  std::filesystem::create_directories(dir_);
  const auto log = dir_ / "bridge.log";
  const auto previous = dir_ / "bridge.previous.log";
  std::ofstream(previous) << "old generation";
  std::ofstream(log, std::ios::binary) << std::string(rt::kRotateAt - 1, 'x');
  rt::append_event(log, common::json::Value{{"event", "one"}});
  EXPECT_EQ(read(previous), "old generation");
  EXPECT_GT(std::filesystem::file_size(log), rt::kRotateAt);
  rt::append_event(log, common::json::Value{{"event", "two"}});
  const auto rotated = read(previous);
  EXPECT_EQ(rotated.substr(0, rt::kRotateAt - 1), std::string(rt::kRotateAt - 1, 'x'));
  EXPECT_EQ(rotated.substr(rt::kRotateAt - 1, 15), R"({"event":"one",)");
  EXPECT_EQ(read(log).rfind(R"({"event":"two","timeMs":)", 0), 0u);
}

TEST_F(EventLog, AnUnwritableLogIsIgnoredAndNothingIsWrittenElsewhere) {
  std::filesystem::create_directories(dir_ / "work");
  std::ofstream(dir_ / "target") << "kept";
  // A folder where the file should be, a folder that cannot be made (a file is in
  // the way) and a link where the file should be (never followed).
  std::filesystem::create_directories(dir_ / "folder" / "bridge.log");
  std::ofstream(dir_ / "file") << "in the way";
  std::filesystem::create_directories(dir_ / "link");
  std::filesystem::create_symlink(dir_ / "target", dir_ / "link" / "bridge.log");
  for (const auto& log : {dir_ / "folder" / "bridge.log", dir_ / "file" / "bridge.log", dir_ / "link" / "bridge.log"}) {
    SCOPED_TRACE(log.string());
    rt::append_event(log, common::json::Value{{"event", "lost"}});
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "folder" / "bridge.log"));
  EXPECT_EQ(read(dir_ / "file"), "in the way");
  EXPECT_EQ(read(dir_ / "target"), "kept");
  // A bare file name has no folder to write in: nothing lands in the working folder.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_ / "work");
  rt::append_event(std::filesystem::path("bridge.log"), common::json::Value{{"event", "no folder"}});
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "work"));
}

}  // namespace
