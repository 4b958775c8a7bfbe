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

TEST_F(EventLog, AnUnwritableLogIsIgnored) {
  std::filesystem::create_directories(dir_ / "bridge.log");  // a folder where the file should be
  rt::append_event(dir_ / "bridge.log", common::json::Value{{"event", "lost"}});
  rt::append_event(std::filesystem::path("bridge.log"), common::json::Value{{"event", "no folder"}});
  SUCCEED();
}

}  // namespace
