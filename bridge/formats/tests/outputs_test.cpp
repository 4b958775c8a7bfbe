// How a session's JSON output and a capture's operation result read for the
// owner that matches answers to them.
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

const std::string kStream = "6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7";

std::string kind_of(const std::string& text) {
  auto value = j::parse_json_value(text);
  if (!value.ok()) return "unparsed";
  const auto kind = session::formats::output_kind(*value);
  if (std::holds_alternative<session::formats::ListingAnswer>(kind)) return "listing";
  if (const auto* stream = std::get_if<session::formats::StreamOutput>(&kind))
    return stream->stream.to_string() + (stream->finishes ? " finishes" : " waits");
  return "other";
}

TEST(SessionOutputs, KindsTable) {
  const std::string id = R"("id":")" + kStream + R"(")";
  const struct {
    std::string output;
    std::string kind;
  } cases[] = {
      {R"({"type":"stream-applications","applications":[]})", "listing"},
      {R"({"type":"error","message":"x"})", "listing"},
      {"{" + id + R"(,"type":"application-message","message":{"type":"error"}})", kStream + " finishes"},
      {"{" + id + R"(,"type":"application-message","message":{"type":"window-resized"}})", kStream + " finishes"},
      {"{" + id + R"(,"type":"application-message","message":{"type":"application-ready"}})", kStream + " finishes"},
      {"{" + id + R"(,"type":"application-message","message":{"type":"state","state":"offline"}})",
       kStream + " finishes"},
      {"{" + id + R"(,"type":"application-message","message":{"type":"state","state":"connecting"}})",
       kStream + " waits"},
      {"{" + id + R"(,"type":"application-message"})", kStream + " waits"},
      {R"({"id":"nope","type":"application-message","message":{"type":"error"}})", "other"},
      {R"({"id":7,"message":{"type":"error"}})", "other"},
      {R"({"type":"ping"})", "other"},
      {R"([])", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_of(c.output), c.kind) << c.output;
}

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
