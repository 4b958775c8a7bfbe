// Style capture's byte and count limits, against the scripted DevTools peer:
// sheet texts and resource contents of exactly the limit pass, one byte more
// fails.
#include <gtest/gtest.h>

#include <string>

#include "bridge/sources/devtools/cdp.hpp"
#include "bridge/sources/devtools/style_capture.hpp"
#include "tests/support/devtools_peer.hpp"
#include "tests/support/run.hpp"

namespace {

namespace cdp = bridge::cdp;
namespace styles = bridge::styles;
using Entry = test_support::DevToolsPeer::Entry;
using common::json::Value;

// The peer's page: every sheet reads as `text`; the styles script lists
// `resources`; every resource reads as `content` (base64).
Entry page_script(const std::string& text, const Value& resources, const std::string& content) {
  const Entry evaluated = {{"reply", {{"result", {{"type", "object"}, {"value", resources}}}}}};
  const Entry sheet = {{"reply", {{"text", text}}}};
  const Entry resource = {{"reply", {{"content", content}, {"base64Encoded", true}}}};
  return Entry{{"ws",
                {{"/devtools/page/A",
                  {{"commands",
                    {{"CSS.getStyleSheetText", Entry::array({sheet})},
                     {"Runtime.evaluate", Entry::array({evaluated})},
                     {"Page.getResourceContent", Entry::array({resource})}}}}}}}};
}

styles::SheetTable sheets(std::size_t count) {
  styles::SheetTable table;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string id = "s" + std::to_string(i);
    table[id] = styles::Header{id, "F", "http://127.0.0.1/" + id + ".css", false};
  }
  return table;
}

// Images are fetched; other resources (".bin") only count.
Value resource_list(std::size_t count, const char* extension) {
  Value list = Value::array();
  for (std::size_t i = 0; i < count; ++i)
    list.push_back(Value{{"url", "http://127.0.0.1/i" + std::to_string(i) + extension}, {"frameId", "F"}});
  return list;
}

TEST(StyleLimits, SheetsAndResourcesPassAtTheLimitAndFailBeyondIt) {
  struct Case {
    const char* name;
    std::size_t sheet_count;
    std::size_t sheet_bytes;
    std::size_t resource_count;
    std::size_t resource_bytes;
    const char* error;  // nullptr: passes
    const char* extension = ".png";
  };
  const Case cases[] = {
      {"one sheet at 2 MiB", 1, styles::max_sheet_bytes, 0, 0, nullptr},
      {"one sheet a byte over", 1, styles::max_sheet_bytes + 1, 0, 0, "stylesheet limit exceeded"},
      {"sheets at 12 MiB together", 6, styles::max_sheet_bytes, 0, 0, nullptr},
      {"sheets over 12 MiB together", 7, styles::max_sheet_bytes, 0, 0, "stylesheet limit exceeded"},
      {"a resource at 2 MiB", 1, 10, 1, styles::max_resource_bytes, nullptr},
      {"a resource a byte over", 1, 10, 1, styles::max_resource_bytes + 1, "resource too large"},
      {"4096 resources", 1, 10, styles::max_resources, 4, nullptr, ".bin"},
      {"4097 resources", 1, 10, styles::max_resources + 1, 4, "too many CSS resources", ".bin"},
  };
  test_support::DevToolsPeer peer(page_script("", Value::array(), ""));
  boost::asio::io_context io;
  test_support::run(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto connected = co_await cdp::connect_page(peer.ws("/devtools/page/A"));
        if (!connected) throw std::runtime_error(connected.error().chain());
        cdp::CdpSession session = std::move(*connected);
        for (const auto& c : cases) {
          SCOPED_TRACE(c.name);
          peer.set_script(page_script(std::string(c.sheet_bytes, 'a'), resource_list(c.resource_count, c.extension),
                                      std::string(c.resource_bytes, 'A')));
          const styles::SheetTable table = sheets(c.sheet_count);
          auto captured = co_await styles::capture_styles(session, table);
          if (c.error == nullptr) {
            EXPECT_TRUE(captured.ok()) << captured.error().chain();
          } else {
            EXPECT_FALSE(captured.ok());
            if (!captured) {
              EXPECT_EQ(captured.error().message(), c.error);
            }
          }
          EXPECT_FALSE(session.failed());
        }
        co_await cdp::close(std::move(session));
      },
      std::chrono::seconds(60));
}

}  // namespace
