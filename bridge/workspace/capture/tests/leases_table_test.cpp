// The external-link message's checks and the page hook's answer, without a browser.
#include <gtest/gtest.h>

#include "bridge/workspace/capture/leases.hpp"
#include "common/json/json.hpp"

namespace {

namespace capture = bridge::application_capture;

TEST(capture_leases, ExternalLinksNeedAnIntegerIdAndATextUrl) {
  struct Case {
    const char* message;
    const char* error;  // empty: read
  };
  const Case cases[] = {
      {R"({"type":"bridge-open-external","id":7,"url":"https://example.test/a"})", ""},
      {R"({"type":"bridge-open-external","id":9007199254740991,"url":""})", ""},
      {R"({"type":"bridge-open-external","id":-1,"url":"https://example.test/"})", "invalid external request"},
      {R"({"type":"bridge-open-external","id":1.5,"url":"https://example.test/"})", "invalid external request"},
      {R"({"type":"bridge-open-external","id":7.0,"url":"https://example.test/"})", "invalid external request"},
      {R"({"type":"bridge-open-external","id":"7","url":"https://example.test/"})", "invalid external request"},
      {R"({"type":"bridge-open-external","url":"https://example.test/"})", "invalid external request"},
      {R"({"type":"bridge-open-external","id":7,"url":7})", "invalid external URL"},
      {R"({"type":"bridge-open-external","id":7})", "invalid external URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto value = common::json::parse_json_value(c.message);
    ASSERT_TRUE(value.ok());
    auto link = capture::read_external(*value);
    if (*c.error == '\0') {
      ASSERT_TRUE(link.ok()) << link.error().message();
      EXPECT_EQ(link->id, value->at("id").get<std::uint64_t>());
      EXPECT_EQ(link->url, value->at("url").get<std::string>());
    } else {
      ASSERT_FALSE(link.ok());
      EXPECT_EQ(link.error().message(), c.error);
    }
  }
}

TEST(capture_leases, TheHookAnswerWritesTheIdInDecimal) {
  EXPECT_EQ(capture::external_finish_expression(7, true),
            "globalThis.__ovChatGptExternalHook?.finish(7,true) === true");
  EXPECT_EQ(capture::external_finish_expression(9007199254740991, false),
            "globalThis.__ovChatGptExternalHook?.finish(9007199254740991,false) === true");
}

}  // namespace
