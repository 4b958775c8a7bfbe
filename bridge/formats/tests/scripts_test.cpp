#include <gtest/gtest.h>

#include "bridge/formats/application_icons.hpp"
#include "bridge/formats/applications.hpp"
#include "bridge/formats/stream_apps.hpp"
#include "bridge/formats/tests/expect.hpp"

namespace bridge {
namespace {

using records_test::check_rows;
using records_test::error_of;
using records_test::Row;

const std::string kShortcut =
    R"({"title":"Editor","path":"/usr/share/applications/editor.desktop","kind":"shortcut","executable":"/usr/bin/editor","match":"editor"})";

TEST(StreamApplications, ReadsTheDiscoveryReply) {
  auto list = stream_apps::Application::list_from_json(
      "\xEF\xBB\xBF\xEF\xBB\xBF \n[" + kShortcut +
      R"(,{"title":"Store","path":"App.Store_8wekyb3d8bbwe!App","kind":"store","windowIds":["App.Store_8wekyb3d8bbwe!App","App.Store_8wekyb3d8bbwe!AppL"],"match":"Store"},)"
      R"({"id":"stream:0123456789abcdef0123456789abcdef","title":"T","icon":null,"path":"p","kind":"exe","executable":null,"bundle_id":"b","match":"m"}])"
      "\r\n\u3000");
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  const auto& shortcut = (*list)[0];
  EXPECT_EQ(shortcut.id, "");
  EXPECT_EQ(shortcut.kind, stream_apps::ApplicationKind::shortcut);
  EXPECT_TRUE(shortcut.window_ids.empty());
  EXPECT_EQ(shortcut.executable, std::string("/usr/bin/editor"));
  EXPECT_FALSE(shortcut.bundle_id);
  EXPECT_FALSE(shortcut.icon);
  EXPECT_EQ((*list)[1].window_ids,
            (std::vector<std::string>{"App.Store_8wekyb3d8bbwe!App", "App.Store_8wekyb3d8bbwe!AppL"}));
  EXPECT_EQ((*list)[2].id, "stream:0123456789abcdef0123456789abcdef");
  EXPECT_FALSE((*list)[2].executable);
  EXPECT_EQ((*list)[2].bundle_id, std::string("b"));
}

TEST(StreamApplications, RefusesBadEntriesWithTheExactSentence) {
  check_rows(
      {
          {"[]", ""},
          {R"([["", "t", null, "p", "bundle", [], null, null, "m"]])", ""},
          {"", "EOF while parsing a value at line 1 column 0"},
          {"\xEF\xBB\xBF  \n", "EOF while parsing a value at line 1 column 0"},
          {kShortcut, "invalid type: map, expected a sequence at line 1 column 1"},
          {R"([{"id":null,"title":"t","path":"p","kind":"exe","match":"m"}])",
           "invalid type: null, expected a string at line 1 column 11"},
          {R"([{"title":"t","path":"p","kind":"exe","match":"m","windowIds":null}])",
           "invalid type: null, expected a sequence at line 1 column 66"},
          {R"([{"title":"t","path":"p","kind":"exe","match":"m","windowIds":["a",1]}])",
           "invalid type: integer `1`, expected a string at line 1 column 68"},
          {R"([{"title":"t","path":"p","kind":"exe","match":"m","name":"n"}])",
           "unknown field `name`, expected one of `id`, `title`, `icon`, `path`, `kind`, `windowIds`, `executable`, "
           "`bundle_id`, `match` at line 1 column 57"},
          {R"([{"title":"t","path":"p","kind":"Store","match":"m"}])",
           "unknown variant `Store`, expected one of `exe`, `shortcut`, `store`, `bundle` at line 1 column 39"},
          // An enumeration read from text takes a string or an object only.
          {R"([{"title":"t","path":"p","kind":null,"match":"m"}])", "expected value at line 1 column 32"},
          {R"([{"title":"t","path":"p","kind":1,"match":"m"}])", "expected value at line 1 column 32"},
          {R"([{"title":"t","path":"p","kind":"exe"}])", "missing field `match` at line 1 column 38"},
          {R"([{"title":"t","title":"t"}])", "duplicate field `title` at line 1 column 22"},
          {R"([["", "t", null, "p", "exe", [], null, null]])",
           "invalid length 8, expected struct Application with 9 elements at line 1 column 44"},
          {"[]x", "trailing characters at line 1 column 3"},
      },
      [](const std::string& text) { return stream_apps::Application::list_from_json(text); });
}

TEST(StreamApplications, WritesTheScriptInputs) {
  stream_apps::Application plain;
  plain.title = "Editor";
  plain.path = "/usr/share/applications/editor.desktop";
  plain.kind = stream_apps::ApplicationKind::shortcut;
  plain.match = "editor";
  EXPECT_EQ(plain.serialize(),
            R"({"id":"","title":"Editor","path":"/usr/share/applications/editor.desktop","kind":"shortcut","windowIds":[],"executable":null,"bundle_id":null,"match":"editor"})");

  stream_apps::Application full = plain;
  full.id = "stream:0123456789abcdef0123456789abcdef";
  full.icon = "data:image/png;base64,iVBO";
  full.kind = stream_apps::ApplicationKind::store;
  full.window_ids = {"A!B", "A!BL"};
  full.executable = "/usr/bin/editor";
  full.bundle_id = "org.example";
  EXPECT_EQ(full.serialize(),
            R"({"id":"stream:0123456789abcdef0123456789abcdef","title":"Editor","icon":"data:image/png;base64,iVBO","path":"/usr/share/applications/editor.desktop","kind":"store","windowIds":["A!B","A!BL"],"executable":"/usr/bin/editor","bundle_id":"org.example","match":"editor"})");

  EXPECT_EQ(stream_apps::Application::list_to_json({}), "[]");
  EXPECT_EQ(stream_apps::Application::list_to_json({&plain, &full}), "[" + plain.serialize() + "," + full.serialize() + "]");
  // What is written reads back.
  auto back = stream_apps::Application::list_from_json(stream_apps::Application::list_to_json({&plain, &full}));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, (std::vector<stream_apps::Application>{plain, full}));

  EXPECT_EQ(common::json::write(stream_apps::to_value(stream_apps::ApplicationKind::bundle)), R"("bundle")");
  EXPECT_EQ(common::json::write(stream_apps::to_value(stream_apps::ApplicationKind::exe)), R"("exe")");
}

TEST(ApplicationIcons, ReadsTheIconReply) {
  auto icons = application_icons::Icon::list_from_json(
      "\xEF\xBB\xBF" R"([{"id":"stream:1","icon":"data:image/png;base64,AA=="},["stream:2","data:image/png;base64,"]])" "\n");
  ASSERT_TRUE(icons.ok());
  EXPECT_EQ(*icons, (std::vector<application_icons::Icon>{{"stream:1", "data:image/png;base64,AA=="},
                                                           {"stream:2", "data:image/png;base64,"}}));
  check_rows(
      {
          {R"([{"id":"a","icon":null}])", "invalid type: null, expected a string at line 1 column 22"},
          {R"([{"id":"a"}])", "missing field `icon` at line 1 column 11"},
          {R"([{"id":"a","icon":"i","size":32}])", "unknown field `size`, expected `id` or `icon` at line 1 column 29"},
          {R"([["a"]])", "invalid length 1, expected struct Icon with 2 elements at line 1 column 6"},
      },
      [](const std::string& text) { return application_icons::Icon::list_from_json(text); });
}

TEST(CatalogEntry, WritesEveryMemberInOrder) {
  applications::formats::CatalogEntry entry{"chatgpt", "ChatGPT", "ChatGPT.exe", "^CN=OpenAI", {{"OpenAI.ChatGPT", "OpenAI.ChatGPT_2p2nqsd0c76g0"}},
                                   {"com.openai.chat"}, "2DC432GLL2", std::nullopt, std::nullopt};
  EXPECT_EQ(entry.serialize(),
            R"({"id":"chatgpt","title":"ChatGPT","windowsExe":"ChatGPT.exe","signer":"^CN=OpenAI","packages":[{"name":"OpenAI.ChatGPT","family":"OpenAI.ChatGPT_2p2nqsd0c76g0"}],"macIds":["com.openai.chat"],"macTeam":"2DC432GLL2","pinnedExecutable":null,"isolatedProfile":null})");
  entry.packages.clear();
  entry.mac_ids.clear();
  entry.pinned_executable = "C:\\Apps\\x.exe";
  entry.isolated_profile = "/home/u/.profile";
  EXPECT_EQ(entry.serialize(),
            R"({"id":"chatgpt","title":"ChatGPT","windowsExe":"ChatGPT.exe","signer":"^CN=OpenAI","packages":[],"macIds":[],"macTeam":"2DC432GLL2","pinnedExecutable":"C:\\Apps\\x.exe","isolatedProfile":"/home/u/.profile"})");
}

TEST(ApplicationsIdentity, ReadsTheProcessIdentityReply) {
  auto identity = applications::formats::Identity::from_json("\xEF\xBB\xBF" R"({"pid":9,"started":"2026-03-14T09:26:53.5890000Z","executable":""})" "\n");
  ASSERT_TRUE(identity.ok());
  ASSERT_TRUE(*identity);
  EXPECT_EQ(**identity, (applications::formats::Identity{9, "2026-03-14T09:26:53.5890000Z", ""}));
  auto none = applications::formats::Identity::from_json(" null\n");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  check_rows(
      {
          {R"([9,"s","e"])", ""},
          {R"({"pid":9,"started":"s"})", "missing field `executable` at line 1 column 23"},
          {R"({"pid":9,"started":"s","executable":"e","port":1})",
           "unknown field `port`, expected one of `pid`, `started`, `executable` at line 1 column 47"},
          {R"([9,"s"])", "invalid length 2, expected struct Identity with 3 elements at line 1 column 7"},
          {R"({"pid":9,"started":null,"executable":"e"})", "invalid type: null, expected a string at line 1 column 23"},
      },
      [](const std::string& text) { return applications::formats::Identity::from_json(text); });
}

TEST(ScriptRecords, RequiredMembersAndNulls) {
  using records_test::check_members;
  check_members(R"({"id":"i","title":"t","icon":"c","path":"p","kind":"exe","windowIds":[],"executable":"e","bundle_id":"b","match":"m"})",
                {"title", "path", "kind", "match"}, {"id", "title", "path", "windowIds", "match"},
                [](const std::string& t) { return stream_apps::Application::list_from_json("[" + t + "]"); });
  check_members(R"({"id":"i","icon":"c"})", {"id", "icon"}, {"id", "icon"},
                [](const std::string& t) { return application_icons::Icon::list_from_json("[" + t + "]"); });
  const std::vector<std::string> identity = {"pid", "started", "executable"};
  check_members(R"({"pid":1,"started":"s","executable":"e"})", identity, identity,
                [](const std::string& t) { return applications::formats::Identity::from_json(t); });
}

}  // namespace
}  // namespace bridge
