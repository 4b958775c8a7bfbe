#include <gtest/gtest.h>

#include "bridge/sources/devtools/browser.hpp"
#include "bridge/sources/devtools/cdp.hpp"
#include "bridge/sources/devtools/target.hpp"
#include "bridge/formats/tests/expect.hpp"

namespace bridge {
namespace {

using common::json::Value;
using records_test::check_rows;
using records_test::Row;

// A page as a browser lists it, with the members browsers add beyond ours.
const std::string kPage =
    R"({"description":"","devtoolsFrontendUrl":"/devtools/inspector.html?ws=127.0.0.1:9222/devtools/page/A1",)"
    R"("faviconUrl":"http://127.0.0.1:8080/favicon.ico","id":"A1","title":"Home","type":"page","url":"http://127.0.0.1:8080/",)"
    R"("webSocketDebuggerUrl":"ws://127.0.0.1:9222/devtools/page/A1","parentId":{"deep":[1,[2,{"x":null}]]}})";

TEST(BrowserVersion, ReadsTheBrowserLevelAddress) {
  auto version = browser::Version::from_json(
      R"({"Browser":"Chrome/120.0","Protocol-Version":"1.3","webSocketDebuggerUrl":"ws://127.0.0.1:9222/devtools/browser/x"})" "\n");
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(version->web_socket_debugger_url, "ws://127.0.0.1:9222/devtools/browser/x");
  check_rows(
      {
          {R"(["ws://h"])", ""},
          {R"({"webSocketDebuggerUrl":null})", "invalid type: null, expected a string at line 1 column 28"},
          {R"({"Browser":"x"})", "missing field `webSocketDebuggerUrl` at line 1 column 15"},
          {R"([])", "invalid length 0, expected struct Version with 1 element at line 1 column 2"},
          {R"({"webSocketDebuggerUrl":"a"} x)", "trailing characters at line 1 column 30"},
      },
      [](const std::string& text) { return browser::Version::from_json(text); });
}

TEST(DevToolsTargets, ReadListsSkippingUnknownMembers) {
  auto pages = devtools::BrowserTarget::list_from_json("[" + kPage + R"(,{"id":"B","type":"worker","title":"w","url":"u","webSocketDebuggerUrl":null},{"id":"C","type":"page","title":"t","url":"u"}])");
  ASSERT_TRUE(pages.ok()) << pages.error().message();
  EXPECT_EQ(*pages, (std::vector<devtools::BrowserTarget>{
                        {"A1", "page", "Home", "http://127.0.0.1:8080/", "ws://127.0.0.1:9222/devtools/page/A1"},
                        {"B", "worker", "w", "u", std::nullopt},
                        {"C", "page", "t", "u", std::nullopt}}));

  auto app = devtools::ApplicationTarget::list_from_json("[" + kPage + "]");
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(*app, (std::vector<devtools::ApplicationTarget>{{"A1", "page", "Home", "", "ws://127.0.0.1:9222/devtools/page/A1"}}));

  // The inspector's own list carries no title; it is not read for one.
  auto node = devtools::InspectorTarget::list_from_json(
      R"([{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","type":"node","webSocketDebuggerUrl":"ws://127.0.0.1:9229/0f8fad5b-d9cb-469f-a165-70867728950e","faviconUrl":"https://nodejs.org/static/images/favicons/favicon.ico"}])");
  ASSERT_TRUE(node.ok());
  ASSERT_EQ(node->size(), 1u);
  EXPECT_EQ((*node)[0].type, "node");

  const std::string no_url = R"([{"id":"A","type":"page","title":"t"}])";
  const std::string no_title = R"([{"id":"A","type":"node"}])";
  // Members a listing is not read for are skipped whatever they hold.
  const std::string odd_url = R"([{"id":"A","type":"page","title":"t","url":5}])";
  const std::string odd_title = R"([{"id":"A","type":"node","title":null,"url":[]}])";
  check_rows(
      {
          {"[]", ""},
          {no_url, "missing field `url` at line 1 column 37"},
          {R"([{"id":"A","id":"A"}])", "duplicate field `id` at line 1 column 16"},
          {R"({"id":"A"})", "invalid type: map, expected a sequence at line 1 column 1"},
          {"", "EOF while parsing a value at line 1 column 0"},
          {"[] []", "trailing characters at line 1 column 4"},
          {R"([["A","page","t","u"]])", "invalid length 4, expected struct Target with 5 elements at line 1 column 21"},
      },
      [](const std::string& text) { return devtools::BrowserTarget::list_from_json(text); });
  check_rows(
      {
          {no_url, ""},
          {no_title, "missing field `title` at line 1 column 25"},
          {odd_url, ""},
          {R"([["A","page","t"]])", "invalid length 3, expected struct Target with 4 elements at line 1 column 17"},
      },
      [](const std::string& text) { return devtools::ApplicationTarget::list_from_json(text); });
  check_rows(
      {
          {no_url, ""},
          {no_title, ""},
          {odd_title, ""},
          {R"([{"id":"A","type":null}])", "invalid type: null, expected a string at line 1 column 22"},
          {R"([["A","node"]])", "invalid length 2, expected struct Target with 3 elements at line 1 column 13"},
      },
      [](const std::string& text) { return devtools::InspectorTarget::list_from_json(text); });
}

Value parse(std::string_view text) { return common::json::parse_json_value(text).value(); }

TEST(CdpEvent, ReadsFromTheParsedMessage) {
  auto dialog = cdp::Event::from_json_value(parse(R"({"method":"Page.javascriptDialogOpening","params":{"message":"m","type":"alert"},"sessionId":"S"})"));
  ASSERT_TRUE(dialog.ok());
  EXPECT_EQ(dialog->method, "Page.javascriptDialogOpening");
  EXPECT_EQ(common::json::write(dialog->params), R"({"message":"m","type":"alert"})");

  auto bare = cdp::Event::from_json_value(parse(R"({"method":"Page.loadEventFired"})"));
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->params.is_null());
  auto later = cdp::Event::from_json_value(parse(R"({"method":"A","method":"B","params":[1,"x"]})"));
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->method, "B");
  EXPECT_EQ(common::json::write(later->params), R"([1,"x"])");
  auto array = cdp::Event::from_json_value(parse(R"(["Page.frameNavigated"])"));
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(array->method, "Page.frameNavigated");

  check_rows(
      {
          {R"({"method":"m","params":"text"})", ""},
          {R"({"params":{}})", "missing field `method`"},
          {R"({"method":null})", "invalid type: null, expected a string"},
          {R"([])", "invalid length 0, expected struct Event with 2 elements"},
          {R"(["m",null,3])", "invalid length 3, expected fewer elements in array"},
          {R"("m")", "invalid type: string \"m\", expected struct Event"},
      },
      [](const std::string& text) { return cdp::Event::from_json_value(parse(text)); });
}

TEST(CdpEvent, CollectsAnnouncedExecutionContexts) {
  std::vector<cdp::Event> events;
  for (std::string_view text : {
           R"({"method":"Runtime.executionContextCreated","params":{"context":{"id":3,"origin":""}}})",
           R"({"method":"Runtime.executionContextDestroyed","params":{"executionContextId":3}})",
           R"({"method":"Runtime.executionContextCreated","params":{"context":{"id":-1}}})",
           R"({"method":"Runtime.executionContextCreated","params":{"context":{"id":2.5}}})",
           R"({"method":"Runtime.executionContextCreated","params":{"context":{"id":"4"}}})",
           R"({"method":"Runtime.executionContextCreated","params":{"context":{}}})",
           R"({"method":"Runtime.executionContextCreated","params":[]})",
           R"({"method":"Runtime.executionContextCreated"})",
           R"({"method":"runtime.executionContextCreated","params":{"context":{"id":5}}})",
           R"({"method":"Runtime.executionContextCreated","params":{"context":{"id":18446744073709551615}}})",
           R"({"method":"Runtime.executionContextCreated","params":{"context":{"id":1}}})",
       })
    events.push_back(cdp::Event::from_json_value(parse(text)).value());
  EXPECT_EQ(cdp::execution_context_ids(events), (std::vector<std::uint64_t>{3, 18446744073709551615ull, 1}));
  EXPECT_TRUE(cdp::execution_context_ids({}).empty());
}

TEST(DevToolsRecords, RequiredMembersAndNulls) {
  using records_test::check_members;
  check_members(R"({"webSocketDebuggerUrl":"ws://h","Browser":"b"})", {"webSocketDebuggerUrl"}, {"webSocketDebuggerUrl"},
                [](const std::string& t) { return browser::Version::from_json(t); });
  const std::vector<std::string> browser_target = {"id", "type", "title", "url"};
  check_members(kPage, browser_target, browser_target,
                [](const std::string& t) { return devtools::BrowserTarget::list_from_json("[" + t + "]"); });
  check_members(kPage, {"id", "type", "title"}, {"id", "type", "title"},
                [](const std::string& t) { return devtools::ApplicationTarget::list_from_json("[" + t + "]"); });
  check_members(kPage, {"id", "type"}, {"id", "type"},
                [](const std::string& t) { return devtools::InspectorTarget::list_from_json("[" + t + "]"); });
  // The generic entry reports no position.
  auto missing = cdp::Event::from_json_value(parse(R"({"params":{}})"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "missing field `method`");
}

}  // namespace
}  // namespace bridge
