// The stream application list: the validation rules over tables, discovery
// with scripted queries (cache, icons, catalog matches), and the real query
// helper over XDG desktop-entry fixtures.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bridge/sources/query_runner.hpp"
#include "bridge/formats/tests/png_fixture.hpp"
#include "bridge/workspace/session_windows/app_list.hpp"
#include "common/core/encodings.hpp"
#include "common/core/random.hpp"
#include "common/image/png.hpp"
#include "common/json/json.hpp"
#include "tests/support/require.hpp"
#include "tests/support/run.hpp"
#include "tests/support/system_files.hpp"

namespace bridge {
namespace {

namespace j = common::json;
namespace fs = std::filesystem;
using j::Value;
using stream_apps::Application;
using stream_apps::ApplicationKind;

Application shortcut(std::string title, std::string path, std::string match) {
  Application a;
  a.id = "from-the-script";
  a.title = std::move(title);
  a.path = std::move(path);
  a.kind = ApplicationKind::shortcut;
  a.match = std::move(match);
  return a;
}

Application store(std::vector<std::string> window_ids, std::string path = "Vendor.App_x!App") {
  Application a;
  a.title = "Store app";
  a.path = std::move(path);
  a.kind = ApplicationKind::store;
  a.window_ids = std::move(window_ids);
  a.match = "Store app";
  return a;
}

std::string failure(std::vector<Application> list) {
  auto r = stream_apps::list_stream_apps(std::move(list));
  return r.ok() ? "ok" : r.error().message();
}

TEST(StreamAppList, IdsAreStableDigestsOfKindAndPath) {
  EXPECT_EQ(stream_apps::stream_app_id(ApplicationKind::shortcut, "/usr/share/applications/a.desktop"),
            "stream:ce545dd6376129e6b52eaf394c063274");
  EXPECT_EQ(stream_apps::stream_app_id(ApplicationKind::store, "Vendor.App_x!App"),
            "stream:733496cd05680e5ad00f283183358ad4");
  auto first = stream_apps::list_stream_apps({shortcut("One", "/usr/share/applications/a.desktop", "a")});
  auto again = stream_apps::list_stream_apps({shortcut("Renamed", "/usr/share/applications/a.desktop", "a")});
  ASSERT_TRUE(first.ok() && again.ok());
  EXPECT_EQ((*first)[0].id, "stream:ce545dd6376129e6b52eaf394c063274");
  EXPECT_EQ((*first)[0].id, (*again)[0].id);
}

TEST(StreamAppList, InvalidEntriesFailTheWholeList) {
  const std::string nul("a\0b", 3);
  struct Case {
    std::vector<Application> list;
    const char* result;
  } cases[] = {
      {{store({"Vendor.App_x!App", "Vendor.App_x!AppL"})}, "ok"},
      {{store({"VENDOR.APP_X!APPL"})}, "ok"},
      {{store({})}, "ok"},
      {{store({"Vendor.App_x!Other"})}, "Store 应用窗口身份无效。"},
      {{store({""})}, "Store 应用窗口身份无效。"},
      {{store({}, "!App")}, "Store 应用窗口身份无效。"},
      {{store({}, "Vendor.App_x!")}, "Store 应用窗口身份无效。"},
      {{store({}, "Vendor.App_x")}, "Store 应用窗口身份无效。"},
      {{shortcut("A", "/a", "a"), [] { auto s = shortcut("B", "/b", "b"); s.window_ids = {"x!y"}; return s; }()},
       "桌面应用不能声明 Store 窗口身份。"},
      {{shortcut("", "/a", "a")}, "应用条目无效。"},
      {{shortcut("A", "", "a")}, "应用条目无效。"},
      {{shortcut("A", std::string(32769, 'p'), "a")}, "应用条目无效。"},
      {{shortcut("A", std::string(32768, 'p'), "a")}, "ok"},
      {{shortcut("A", "/a" + nul, "a")}, "应用条目无效。"},
      {{shortcut("A", "/a", "")}, "应用条目无效。"},
      {{shortcut("A", "/a", nul)}, "应用条目无效。"},
  };
  for (auto& c : cases) EXPECT_EQ(failure(c.list), c.result) << j::write(j::to_value(c.list));
}

TEST(StreamAppList, DuplicatesTitlesOrderAndLimits) {
  auto list = stream_apps::list_stream_apps({
      shortcut("beta", "/b", "b.exe"),
      shortcut("Alpha", "/a1", "A.EXE"),
      shortcut("alpha", "/a2", "other"),
      shortcut("Copy of Alpha", "/a3", "a.exe"),  // the same program as "Alpha": dropped
      shortcut(std::string(150, 'x'), "/x", "x"),
  });
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].path, "/a1");
  EXPECT_EQ((*list)[1].path, "/a2");
  EXPECT_EQ((*list)[2].path, "/b");
  EXPECT_EQ((*list)[3].title, std::string(100, 'x'));

  std::vector<Application> many;
  for (int i = 0; i < 10001; ++i) many.push_back(shortcut("t", "/p" + std::to_string(i), std::to_string(i)));
  EXPECT_EQ(failure(many), "应用列表过大。");
  many.resize(2500);
  for (int i = 0; i < 2500; ++i) many[i].title = "t" + std::to_string(10000 - i);  // descending input
  auto kept = stream_apps::list_stream_apps(many);
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(kept->size(), 2000u);
  EXPECT_EQ(kept->front().title, "t10000");
  EXPECT_EQ(kept->back().title, "t9499");  // bytes compared: "t10000" sorts before "t7501"
}

// Discovery with scripted queries.
struct Scripted {
  std::string discovery;
  std::string icons = "[]";
  bool icons_fail = false;
  std::map<std::string, std::string> verdicts;  // catalog id -> observation JSON
  int discoveries = 0, icon_runs = 0, verifications = 0;

  session::windows::DiscoveryQueries queries() {
    session::windows::DiscoveryQueries q;
    q.discover = [this]() -> boost::asio::awaitable<common::Result<std::string>> {
      ++discoveries;
      co_return discovery;
    };
    q.icons = [this](std::string) -> boost::asio::awaitable<common::Result<std::string>> {
      ++icon_runs;
      if (icons_fail) co_return common::fail("icon query failed");
      co_return icons;
    };
    q.verify = [this](const applications::formats::CatalogEntry& e)
        -> boost::asio::awaitable<common::Result<platform::Observation>> {
      ++verifications;
      auto it = verdicts.find(e.id);
      if (it == verdicts.end()) co_return common::fail("no verdict");
      co_return platform::Observation::from_json(it->second);
    };
    return q;
  }
};

applications::formats::CatalogEntry catalog_entry(std::string id, std::string exe, std::optional<std::string> pinned = {}) {
  applications::formats::CatalogEntry e;
  e.id = std::move(id);
  e.title = e.id;
  e.windows_exe = std::move(exe);
  e.pinned_executable = std::move(pinned);
  return e;
}

// A complete PNG of the given size, grown by about `padding` bytes of text.
std::string png_url(std::uint32_t width, std::uint32_t height, std::size_t padding = 0) {
  const std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4, 0x80);
  std::string png = common::png::encode(width, height, 4, pixels).value();
  if (padding > 0) png = png_fixture::padded(png, png.size() + 20 + padding);
  return "data:image/png;base64," + common::encoding::base64_encode(png);
}

struct Discovery : ::testing::Test {
  boost::asio::io_context io;
  session::windows::AppListCache cache;
  std::vector<applications::formats::CatalogEntry> catalog;
  Scripted script;

  // Runs one discovery and returns the message it sent, or the error text.
  Value discover(bool refresh, std::optional<session::windows::Uuid> id = {}) {
    auto [sender, receiver] = session::windows::event_queue();
    session::windows::DiscoveryContext context{cache, catalog, sender, script.queries()};
    auto r = test_support::run(io, session::windows::discover_apps(context, refresh, id));
    if (!r.ok()) return Value(r.error().message());
    auto event = receiver.try_recv();
    if (!event) return Value("nothing sent");
    return std::get<session::windows::Event::Reply>(event->value).message;
  }
};

TEST_F(Discovery, TheListIsCachedUntilARefreshAndKeepsItsIcons) {
  script.discovery = "\xEF\xBB\xBF  " + j::write(j::to_value(std::vector<Application>{
                                            shortcut("Editor", "/apps/editor.desktop", "editor"),
                                            shortcut("Chrome", "/apps/chrome.desktop", "chrome")})) + "\n";
  const std::string editor_id = stream_apps::stream_app_id(ApplicationKind::shortcut, "/apps/editor.desktop");
  script.icons = j::write(Value::array({Value{{"id", editor_id}, {"icon", png_url(32, 32)}},
                                        Value{{"id", editor_id + "x"}, {"icon", png_url(32, 32)}}}));
  const auto catalog_id = *session::windows::Uuid::parse("00000000-0000-4000-8000-00000000000c");
  const Value first = discover(false, catalog_id);
  ASSERT_TRUE(first.is_object()) << first.dump();
  EXPECT_EQ(j::write(first), R"({"applications":[{"dom":false,"id":")" +
                                 stream_apps::stream_app_id(ApplicationKind::shortcut, "/apps/chrome.desktop") +
                                 R"(","pinned":true,"title":"Chrome"},{"dom":false,"icon":")" + png_url(32, 32) +
                                 R"(","id":")" + editor_id +
                                 R"(","pinned":false,"title":"Editor"}],"catalog":"00000000-0000-4000-8000-00000000000c","type":"stream-applications"})");
  EXPECT_EQ(script.discoveries, 1);

  // Without refresh the cached list (with its icon) serves even when icons now fail.
  script.icons_fail = true;
  const Value second = discover(false);
  EXPECT_EQ(script.discoveries, 1);
  EXPECT_EQ(script.icon_runs, 2);
  EXPECT_FALSE(second.contains("catalog"));
  EXPECT_TRUE(second["applications"][1].contains("icon"));

  // A refresh runs the discovery again and drops the icons with the list.
  const Value third = discover(true);
  EXPECT_EQ(script.discoveries, 2);
  EXPECT_FALSE(third["applications"][1].contains("icon"));

  // A failing refresh leaves the cache empty.
  script.discovery = "not json";
  EXPECT_TRUE(discover(true).is_string());
  EXPECT_FALSE(cache.list.has_value());
  script.discovery = j::write(j::to_value(std::vector<Application>{store({"Vendor.App_x!Other"})}));
  EXPECT_EQ(discover(false), Value("Store 应用窗口身份无效。"));
}

TEST_F(Discovery, IconsAreCheckedAndBudgeted) {
  std::vector<Application> apps;
  Value icons = Value::array();
  for (int i = 0; i < 300; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "app%03d", i);
    apps.push_back(shortcut(name, std::string("/apps/") + name, name));
    icons.push_back(Value{{"id", stream_apps::stream_app_id(ApplicationKind::shortcut, apps.back().path)},
                          {"icon", png_url(32, 32, 6100)}});  // a little under 8 KiB of text each
  }
  icons[0]["icon"] = png_url(48, 48);       // not 32 x 32
  icons[1]["icon"] = png_url(32, 32, 8200);  // more than 8192 bytes of PNG
  icons[2]["icon"] = "data:image/jpeg;base64,AAAA";
  script.discovery = j::write(j::to_value(apps));
  script.icons = j::write(icons);
  const Value m = discover(false);
  ASSERT_TRUE(m.is_object()) << m.dump();
  std::size_t total = 0, with = 0;
  for (const auto& e : m["applications"])
    if (e.contains("icon")) {
      total += e["icon"].get<std::string>().size();
      ++with;
    }
  EXPECT_FALSE(m["applications"][0].contains("icon"));
  EXPECT_FALSE(m["applications"][1].contains("icon"));
  EXPECT_FALSE(m["applications"][2].contains("icon"));
  EXPECT_TRUE(m["applications"][3].contains("icon"));
  EXPECT_LE(total, 2097152u);
  EXPECT_EQ(with, 2097152u / png_url(32, 32, 6100).size());
}

TEST_F(Discovery, CatalogApplicationsAreVerifiedWhereTheyAreInstalled) {
  auto chat = shortcut("Chat", "/apps/chat.desktop", "chat");
  chat.executable = "/opt/chat/Chat.exe";
  auto pinned = shortcut("Pinned", "/apps/pinned.desktop", "pinned");
  pinned.executable = "/opt/elsewhere/pinned.exe";
  auto broken = shortcut("Broken", "/apps/broken.desktop", "broken");
  broken.executable = "/opt/broken/broken.exe";
  auto packaged = store({}, "Vendor.Chat_x!App");
  auto none = shortcut("No target", "/apps/none.desktop", "none");
  script.discovery = j::write(j::to_value(std::vector<Application>{chat, pinned, broken, packaged, none}));
  catalog = {catalog_entry("chat", "chat.exe"), catalog_entry("pinned", "PINNED.EXE", "/opt/pinned/pinned.exe"),
             catalog_entry("broken", "broken.exe"), catalog_entry("store", "store.exe")};
  catalog[3].packages = {{"Vendor.Chat", "Vendor.Chat_x"}};
  script.verdicts = {
      {"chat", R"({"installed":true,"executable":"/OPT/chat/chat.exe","running":false,"reason":""})"},
      {"pinned", R"({"installed":true,"executable":"/opt/elsewhere/pinned.exe","running":false,"reason":""})"},
      {"broken", "{not json"},
      {"store", R"({"installed":true,"executable":"/opt/store/store.exe","running":false,"reason":""})"},
  };
  const Value m = discover(false);
  ASSERT_TRUE(m.is_object()) << m.dump();
  std::map<std::string, bool> dom;
  for (const auto& e : m["applications"]) dom[e["title"].get<std::string>()] = e["dom"].get<bool>();
  EXPECT_EQ(dom, (std::map<std::string, bool>{
                     {"Broken", false}, {"Chat", true}, {"No target", false}, {"Pinned", false}, {"Store app", true}}));
  // Only the candidates that match a catalog entry by name or family are verified; the
  // pinned entry is refused before its verification.
  EXPECT_EQ(script.verifications, 3);
}

// One discovery through the query helper program with `catalog`: the message it sent, or the error text.
Value helper_discovery(const std::vector<applications::formats::CatalogEntry>& catalog) {
  platform::query_settings().helper = ORVELLA_QUERY_HELPER;
  boost::asio::io_context io;
  session::windows::AppListCache cache;
  auto [sender, receiver] = session::windows::event_queue();
  session::windows::DiscoveryContext context{cache, catalog, sender};
  auto r = test_support::run(io, session::windows::discover_apps(context, false, std::nullopt));
  if (!r.ok()) return Value(r.error().chain());
  auto event = receiver.try_recv();
  if (!event) return Value("nothing sent");
  return std::get<session::windows::Event::Reply>(event->value).message;
}

TEST(QueryHelperDiscovery, DesktopEntriesBecomeTheList) {
  const fs::path fixtures = ORVELLA_XDG_FIXTURES;
  const fs::path empty = fs::temp_directory_path() / ("xdg-empty-" + std::to_string(::getpid()));
  fs::create_directories(empty);
  ::setenv("XDG_DATA_HOME", fixtures.c_str(), 1);
  ::setenv("XDG_DATA_DIRS", empty.c_str(), 1);

  const Value m = helper_discovery({});
  ASSERT_TRUE(m.is_object()) << m.dump();
  ASSERT_EQ(m["applications"].size(), 3u) << m.dump();
  // The entry printed first of the two sleep programs stays; hidden entries are left out.
  const char* titles[] = {"alpha cat", "Beta True", "Second Sleeper"};
  const char* files[] = {"alpha.desktop", "beta.desktop", "sleeper-copy.desktop"};
  for (int i = 0; i < 3; ++i) {
    const Value& e = m["applications"][i];
    EXPECT_EQ(e["title"], titles[i]);
    EXPECT_EQ(e["id"], stream_apps::stream_app_id(ApplicationKind::shortcut,
                                                  (fixtures / "applications" / files[i]).string()));
    EXPECT_EQ(e["dom"], false);
    EXPECT_EQ(e["pinned"], false);
    EXPECT_EQ(e.contains("icon"), i == 2);
  }
  EXPECT_TRUE(m["applications"][2]["icon"].get<std::string>().starts_with("data:image/png;base64,"));
  fs::remove_all(empty);
}

// A catalog application installed as Debian installs many, /usr/bin/<name> a link to
// /usr/lib/<name>/<name>, and started by a desktop entry through that name: the query helper
// lists it as page-capable when the file is trusted, and not when it is group-writable.
TEST(QueryHelperDiscovery, AnApplicationBehindALinkIsPageCapable) {
  if (!test_support::SystemFiles::writable()) ORVELLA_SKIP_UNLESS_REQUIRED("installing under /usr needs root");
  const fs::path xdg = fs::temp_directory_path() / ("xdg-link-" + common::random::hex(8));
  fs::create_directories(xdg / "home/applications");
  fs::create_directories(xdg / "system");
  ::setenv("XDG_DATA_HOME", (xdg / "home").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (xdg / "system").c_str(), 1);

  const auto mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                    fs::perms::others_exec;
  const std::string trusted = "orvella-linked-app-" + common::random::hex(8), writable = trusted + "-w";
  test_support::SystemFiles files;
  std::vector<applications::formats::CatalogEntry> catalog;
  for (const auto& [name, file_mode] : {std::pair{trusted, mode}, std::pair{writable, mode | fs::perms::group_write}}) {
    files.copy("/usr/bin/true", "/usr/lib/" + name + "/" + name, file_mode);
    files.link("/usr/lib/" + name + "/" + name, "/usr/bin/" + name);
    std::ofstream(xdg / "home/applications" / (name + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << name << " %U\n";
    catalog.push_back(catalog_entry(name, name));
  }

  const Value m = helper_discovery(catalog);
  ASSERT_TRUE(m.is_object()) << m.dump();
  std::map<std::string, bool> dom;
  for (const auto& e : m["applications"]) dom[e["title"].get<std::string>()] = e["dom"].get<bool>();
  EXPECT_EQ(dom, (std::map<std::string, bool>{{trusted, true}, {writable, false}})) << m.dump();
  fs::remove_all(xdg);
}

}  // namespace
}  // namespace bridge
