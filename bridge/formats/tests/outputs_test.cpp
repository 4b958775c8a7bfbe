// Which of a stream's messages finish the request it waits on, and how a
// capture's operation result reads, for the owner that matches answers to them.
#include <gtest/gtest.h>

#include <string>

#include "bridge/formats/application_capture.hpp"
#include "bridge/formats/session.hpp"
#include "common/json/json.hpp"

namespace bridge {
namespace outputs_cases {
namespace {

namespace j = common::json;
using j::Value;

TEST(SessionOutputs, StreamMessagesThatFinishTheirRequest) {
  const struct {
    const char* message;  // the `message` of an "application-message"
    bool finishes;
  } cases[] = {
      {R"({"type":"error"})", true},
      {R"({"type":"window-resized"})", true},
      {R"({"type":"application-ready"})", true},
      {R"({"type":"state","state":"offline"})", true},
      {R"({"type":"state","state":"connecting"})", false},
      {"null", false},
      {R"({"type":"ping"})", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    auto message = j::parse_json_value(c.message);
    ASSERT_TRUE(message.ok()) << c.message;
    EXPECT_EQ(session::formats::finishes_request(*message), c.finishes) << c.message;
  }
}

TEST(OperationResults, ReadLeniently) {
  const struct {
    const char* input;
    const char* read;  // "id ok message", or "-" when it is no operation result
  } cases[] = {
      {R"({"type":"operation-result","id":"a","ok":true,"message":""})", "a 1 "},
      {R"({"type":"operation-result","id":"a","ok":false,"message":"why"})", "a 0 why"},
      {R"({"type":"operation-result","id":1,"ok":1})", " 0 (none)"},
      {R"({"type":"tabs","id":"a","ok":true})", "-"},
  };
  for (const auto& c : cases) {
    auto value = j::parse_json_value(c.input);
    ASSERT_TRUE(value.ok());
    const auto result = application_capture::formats::read_operation_result(*value);
    const std::string read =
        result ? result->id + " " + (result->ok ? "1" : "0") + " " + result->message.value_or("(none)") : "-";
    EXPECT_EQ(read, c.read) << c.input;
  }
}

}  // namespace
}  // namespace outputs_cases
}  // namespace bridge
