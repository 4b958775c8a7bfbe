// Native menus, the opened-request rule and the stylesheet table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/formats/menus.hpp"
#include "bridge/formats/native_dialogs.hpp"
#include "bridge/formats/styles.hpp"

namespace bridge {
// Its own namespace: the file shares its unit with the rest of the program.
namespace requests_cases {
namespace {

namespace j = common::json;

const j::Uuid stream = j::Uuid::parse("6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7").value();
const j::Uuid menu_id = j::Uuid::parse("3d8e5c1a-7b2f-4e90-b1c4-0a9f8e7d6c5b").value();

menus::Item item(std::string id, std::string parent, menus::Kind kind = menus::Kind::normal, bool enabled = true) {
  return {std::move(id), std::move(parent), "label", kind, enabled, false, ""};
}

TEST(Menus, LimitsOfAMenuRequest) {
  menus::Menu menu{menu_id, {}};
  for (int i = 0; i < 200; ++i) menu.items.push_back(item(std::to_string(i), ""));
  EXPECT_TRUE(menus::validate_items(menu).ok());
  menu.items.push_back(item("200", ""));
  EXPECT_EQ(menus::validate_items(menu).error().message(), "too many menu items");

  const std::string astral = "\xF0\x9F\x98\x80";  // two UTF-16 units
  struct Case {
    menus::Item item;
    bool ok;
  };
  auto labelled = [](std::string label) {
    auto i = item("x", "");
    i.label = std::move(label);
    return i;
  };
  for (const auto& c : std::vector<Case>{{labelled(std::string(1000, 'l')), true},
                                         {labelled(std::string(1001, 'l')), false},
                                         {labelled(std::string(998, 'l') + astral), true},
                                         {labelled(std::string(999, 'l') + astral), false},
                                         {item(std::string(80, 'i'), ""), true},
                                         {item(std::string(81, 'i'), ""), false},
                                         {item("x", std::string(81, 'p')), false}}) {
    menus::Menu one{menu_id, {c.item}};
    EXPECT_EQ(menus::validate_items(one).ok(), c.ok) << c.item.label.size() << " " << c.item.id.size();
  }
  EXPECT_EQ(menus::validate_items({menu_id, {item("a", ""), item("a", "")}}).error().message(), "invalid menu item");
}

TEST(Menus, OnlyChoosableItemsFinishTheMenu) {
  const menus::Menu menu{menu_id,
                         {item("0", ""), item("1", "", menus::Kind::separator), item("2", "", menus::Kind::submenu),
                          item("3", "2", menus::Kind::checkbox), item("4", "", menus::Kind::submenu, false),
                          item("5", "4"), item("6", "missing"), item("7", "", menus::Kind::normal, false),
                          item("8", "9"), item("9", "8")}};
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  std::optional<menus::PendingMenu> slot;
  auto shown = menus::open_request(slot, stream, menu, t0);
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ((*shown)["menu"]["items"].size(), menu.items.size());

  const auto command = [&](j::Value chosen, j::Uuid id = menu_id) {
    return j::Value{{"type", "native-menu"}, {"stream", stream.to_string()}, {"id", id.to_string()},
                    {"item", std::move(chosen)}};
  };
  for (const char* refused : {"1", "2", "5", "6", "7", "8", "nothing"}) {
    auto outcome = menus::handle_command(slot, command(refused), t0);
    ASSERT_TRUE(outcome.ok());
    EXPECT_TRUE(std::holds_alternative<menus::Ignored>(*outcome)) << refused;
  }
  EXPECT_TRUE(std::holds_alternative<menus::Ignored>(*menus::handle_command(slot, command("0", j::Uuid{}), t0)));
  EXPECT_EQ(menus::handle_command(slot, command(std::string(81, 'x')), t0).error().message(), "invalid menu command");

  auto chosen = menus::handle_command(slot, command("3"), t0);
  const auto& finished = std::get<menus::Finished>(*chosen);
  EXPECT_EQ(finished.item, "3");
  EXPECT_EQ(finished.menu_id, menu_id);
  EXPECT_TRUE(finished.message["menu"].is_null());
  EXPECT_FALSE(slot);
  EXPECT_TRUE(std::holds_alternative<menus::Ignored>(*menus::handle_command(slot, command("0"), t0)));

  ASSERT_TRUE(menus::open_request(slot, stream, menu, t0).ok());
  EXPECT_FALSE(std::get<menus::Finished>(*menus::handle_command(slot, command(nullptr), t0)).item);
  ASSERT_TRUE(menus::open_request(slot, stream, menu, t0).ok());
  auto late = menus::handle_command(slot, command("0"), t0 + menus::menu_lifetime + std::chrono::nanoseconds(1));
  EXPECT_FALSE(std::get<menus::Finished>(*late).item) << "a choice after the minute dismisses";
  ASSERT_TRUE(menus::open_request(slot, stream, menu, t0).ok());
  EXPECT_TRUE(menus::abort_request(slot));
  EXPECT_FALSE(menus::abort_request(slot));
}

// A viewer's answer names its request by the id's lower-case text; a page's
// text fits when it is at most 4096 UTF-16 code units long.
TEST(OpenedRequests, AnAnswerNamesItsRequestByTheIdsText) {
  const std::string id = menu_id.to_string();
  EXPECT_TRUE(native_dialogs::message_id_matches(j::Value{{"id", id}}, menu_id));
  EXPECT_FALSE(native_dialogs::message_id_matches(j::Value{{"id", "3D8E5C1A-7B2F-4E90-B1C4-0A9F8E7D6C5B"}}, menu_id));
  EXPECT_FALSE(native_dialogs::message_id_matches(j::Value{{"id", 1}}, menu_id));
  EXPECT_TRUE(native_dialogs::text_fits(std::string(4096, 'a')));
  EXPECT_FALSE(native_dialogs::text_fits(std::string(4095, 'a') + "\xF0\x9F\x98\x80"));
}

j::Value header(std::string id, std::string url, bool is_inline = false) {
  return {{"styleSheetId", std::move(id)}, {"frameId", "F"}, {"sourceURL", std::move(url)}, {"isInline", is_inline},
          {"origin", "regular"}};
}

TEST(StyleSheets, TheTableFollowsTheCssEvents) {
  styles::SheetTable table;
  struct Case {
    const char* method;
    j::Value params;
    bool changed;
  };
  for (const auto& c : std::vector<Case>{
           {"CSS.styleSheetAdded", {{"header", header("1", "http://h/a.css")}}, true},
           {"CSS.styleSheetAdded", {{"header", header("2", "http://h/b.css", true)}}, false},
           {"CSS.styleSheetAdded", {{"header", header("3", "")}}, false},
           {"CSS.styleSheetChanged", {{"styleSheetId", "1"}}, true},
           {"CSS.styleSheetChanged", {{"styleSheetId", "2"}}, false},
           {"CSS.styleSheetRemoved", {{"styleSheetId", "9"}}, false},
           {"CSS.styleSheetRemoved", {{"styleSheetId", 1}}, false},
           {"Page.loadEventFired", j::Value::object(), true},
           {"Page.frameNavigated", j::Value::object(), false},
           {"CSS.styleSheetRemoved", {{"styleSheetId", "1"}}, true}}) {
    auto changed = styles::parse_sheet_event(table, c.method, c.params);
    ASSERT_TRUE(changed.ok()) << c.method;
    EXPECT_EQ(*changed, c.changed) << c.method << " " << j::write(c.params);
  }
  EXPECT_TRUE(table.empty());
  EXPECT_FALSE(styles::parse_sheet_event(table, "CSS.styleSheetAdded", {{"header", {{"styleSheetId", "1"}}}}).ok());

  for (int i = 0; i < 256; ++i)
    ASSERT_TRUE(*styles::parse_sheet_event(table, "CSS.styleSheetAdded", {{"header", header(std::to_string(i), "http://h/x")}}));
  EXPECT_FALSE(*styles::parse_sheet_event(table, "CSS.styleSheetAdded", {{"header", header("new", "http://h/x")}}));
  EXPECT_TRUE(*styles::parse_sheet_event(table, "CSS.styleSheetAdded", {{"header", header("7", "http://h/y")}}))
      << "a known id is replaced even when the table is full";
  EXPECT_EQ(table.size(), 256u);
}

TEST(StyleSheets, SheetDocumentsAndMimeTypes) {
  EXPECT_EQ(styles::write_resources({{"http://h/b.css", {"b{}", "F2"}}, {"http://h/a.css", {"a{content:\"\\\"\"}", "F1"}}}),
            R"({"http://h/a.css":{"text":"a{content:\"\\\"\"}","frameId":"F1"},"http://h/b.css":{"text":"b{}","frameId":"F2"}})");
  EXPECT_EQ(styles::write_resources({}), "{}");
  struct Case {
    const char* url;
    std::optional<std::string> type;
  };
  for (const auto& c : std::vector<Case>{{"http://h/css/image.PNG?v=2", "image/png"},
                                         {"https://h/f.woff2#icons", "font/woff2"},
                                         {"http://h/a.JPEG", "image/jpeg"},
                                         {"http://h/a.jpg", "image/jpeg"},
                                         {"http://h/i.svg", "image/svg+xml"},
                                         {"http://h/i.avif", "image/avif"},
                                         {"http://h/f.otf", "font/otf"},
                                         {"http://h/noext", std::nullopt},
                                         {"http://h.png", std::nullopt},
                                         {"http://h/a.bmp", std::nullopt},
                                         {"relative/a.png", std::nullopt}})
    EXPECT_EQ(styles::mime_type(c.url), c.type) << c.url;
}

}  // namespace
}  // namespace requests_cases
}  // namespace bridge
