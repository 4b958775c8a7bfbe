// The pure rules of the DevTools client and the browser module: which
// endpoint addresses a session accepts, where browsers are looked for, the
// launch arguments, the web-link and page-address rules, and list entries
// turned into tabs. Nothing here opens a connection.
#include <gtest/gtest.h>

#include <map>

#include "bridge/formats/tests/expect.hpp"
#include "bridge/sources/devtools/browser.hpp"
#include "bridge/sources/devtools/cdp.hpp"
#include "bridge/sources/devtools/controlled_browser.hpp"
#include "bridge/sources/devtools/endpoint.hpp"

namespace bridge {
namespace {

using records_test::check_rows;
using records_test::error_of;

constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(EndpointAddress, AcceptsOnlyLoopbackWebSocketsWithTheKindsPath) {
  const std::string u = kUuid;
  struct Case {
    std::string address;
    cdp::EndpointKind kind;
    bool accepted;
  };
  using K = cdp::EndpointKind;
  const Case cases[] = {
      {"ws://127.0.0.1:9222/devtools/page/ABC", K::page, true},
      {"ws://127.0.0.1:9222/devtools/page/", K::page, true},
      {"ws://[::1]:9222/devtools/page/ABC", K::page, true},
      {"ws://127.0.0.1/devtools/page/ABC", K::page, true},
      {"ws://localhost:9222/devtools/page/ABC", K::page, false},
      {"wss://127.0.0.1:9222/devtools/page/ABC", K::page, false},
      {"ws://127.0.0.1:9222/devtools/page/ABC?x=1", K::page, false},
      {"ws://127.0.0.1:9222/devtools/page/ABC?", K::page, false},
      {"ws://127.0.0.1:9222/devtools/page/ABC#f", K::page, false},
      {"ws://user@127.0.0.1:9222/devtools/page/ABC", K::page, false},
      {"ws://:pw@127.0.0.1:9222/devtools/page/ABC", K::page, false},
      {"ws://127.0.0.2:9222/devtools/page/ABC", K::page, false},
      {"ws://127.0.0.1:9222/devtools/pag", K::page, false},
      {"ws://127.0.0.1:9222/devtools/browser/" + u, K::page, false},
      {"ws://127.0.0.1:9222/devtools/browser/" + u, K::browser, true},
      // The URL parser writes braces in a path percent-encoded: that form never reads as one.
      {"ws://127.0.0.1:9222/devtools/browser/{" + u + "}", K::browser, false},
      {"ws://127.0.0.1:9222/devtools/browser/0f8fad5bd9cb469fa16570867728950e", K::browser, true},
      {"ws://127.0.0.1:9222/devtools/browser/URN:UUID:" + u, K::browser, true},
      {"ws://127.0.0.1:9222/devtools/browser/abc", K::browser, false},
      {"ws://127.0.0.1:9222/devtools/browser/", K::browser, false},
      {"ws://127.0.0.1:9222/devtools/page/" + u, K::browser, false},
      {"ws://[::1]:9229/" + u, K::inspector, true},
      {"ws://127.0.0.1:9229///" + u, K::inspector, true},
      {"ws://[::1]:9229/0F8FAD5BD9CB469FA16570867728950E", K::inspector, true},
      {"ws://[::1]:9229/urn:uuid:" + u, K::inspector, true},
      {"ws://127.0.0.1:9229/" + u + "/", K::inspector, false},
      {"ws://127.0.0.1:9229/devtools/page/" + u, K::inspector, false},
      {"ws://127.0.0.1:9229/", K::inspector, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto checked = cdp::check_address(c.address, c.kind);
    EXPECT_EQ(error_of(checked), c.accepted ? "" : "invalid local page endpoint");
  }
  // Not a URL at all: the parser's own sentence, not the endpoint's.
  const auto unparsable = cdp::check_address("no url", K::page);
  ASSERT_FALSE(unparsable.ok());
  EXPECT_NE(unparsable.error().message(), "invalid local page endpoint");
}

TEST(EndpointCaps, HoldTheReadersLimitsAndTexts) {
  EXPECT_EQ(devtools::browser_version_cap.body, 65536u);
  EXPECT_EQ(devtools::browser_list_cap.body, 1048576u);
  EXPECT_EQ(devtools::browser_list_cap.entries, 128u);
  EXPECT_EQ(devtools::application_list_cap.entries, 64u);
  EXPECT_EQ(devtools::application_list_cap.too_large, "target list too large");
  EXPECT_EQ(devtools::inspector_list_cap.entries, 16u);
  EXPECT_EQ(devtools::inspector_list_cap.too_many, "too many inspector targets");
  EXPECT_EQ(devtools::endpoint_time_limit, std::chrono::seconds(3));
  const cdp::Limits session;
  EXPECT_EQ(session.connect, std::chrono::seconds(10));
  EXPECT_EQ(session.command, std::chrono::seconds(10));
  EXPECT_EQ(session.close, std::chrono::seconds(1));
  const browser::Settings settings;
  EXPECT_EQ(settings.start_limit, std::chrono::seconds(30));
  EXPECT_EQ(settings.start_poll, std::chrono::milliseconds(250));
  EXPECT_EQ(settings.tab_attempts, 10);
  EXPECT_EQ(settings.tab_poll, std::chrono::milliseconds(100));
  EXPECT_TRUE(settings.candidates.empty());
  EXPECT_TRUE(settings.extra_arguments.empty());
  EXPECT_FALSE(settings.verify);
}

TEST(BrowserInstallations, WindowsPlacesFollowTheEnvironment) {
  using Env = std::map<std::string, std::string>;
  auto places = [](Env env) {
    std::vector<std::string> out;
    for (const auto& i : browser::windows_installations([&](std::string_view name) -> std::optional<std::string> {
           auto it = env.find(std::string(name));
           if (it == env.end()) return std::nullopt;
           return it->second;
         }))
      out.push_back(i.id + " " + i.executable.string());
    return out;
  };
  const std::string g = "/Google/Chrome/Application/chrome.exe", m = "/Microsoft/Edge/Application/msedge.exe";
  EXPECT_EQ(places({}), (std::vector<std::string>{
                            "chrome C:/Program Files" + g, "chrome C:/Program Files (x86)" + g,
                            "chrome /AppData/Local" + g, "edge C:/Program Files" + m,
                            "edge C:/Program Files (x86)" + m, "edge /AppData/Local" + m}));
  EXPECT_EQ(places({{"ProgramFiles", "D:/PF"}, {"USERPROFILE", "C:/Users/a"}}),
            (std::vector<std::string>{"chrome D:/PF" + g, "chrome C:/Program Files (x86)" + g,
                                      "chrome C:/Users/a/AppData/Local" + g, "edge D:/PF" + m,
                                      "edge C:/Program Files (x86)" + m, "edge C:/Users/a/AppData/Local" + m}));
  EXPECT_EQ(places({{"LOCALAPPDATA", "E:/L"}, {"USERPROFILE", "C:/Users/a"}, {"ProgramFiles(x86)", "F:/x"}})[2],
            "chrome E:/L" + g);

  const auto rows = browser::windows_installations([](std::string_view) { return std::nullopt; });
  EXPECT_EQ(rows[0].title, "Google Chrome");
  EXPECT_EQ(rows[0].windows_exe, "chrome.exe");
  EXPECT_EQ(rows[0].signer, R"((?:^|,\s*)O=Google LLC(?:,|$))");
  EXPECT_EQ(rows[0].mac_bundle, "com.google.Chrome");
  EXPECT_EQ(rows[0].mac_team, "EQHXZ8M8AV");
  EXPECT_EQ(rows[5].title, "Microsoft Edge");
  EXPECT_EQ(rows[5].windows_exe, "msedge.exe");
  EXPECT_EQ(rows[5].signer, R"((?:^|,\s*)O=Microsoft Corporation(?:,|$))");
  EXPECT_EQ(rows[5].mac_bundle, "com.microsoft.edgemac");
  EXPECT_EQ(rows[5].mac_team, "UBF8T346G9");

  // Here: the distribution's Chromium and Google's package as Chrome, then
  // Edge; each matched by its own file name.
  std::vector<std::string> here;
  for (const auto& i : browser::installations()) here.push_back(i.id + " " + i.executable.string() + " " + i.windows_exe);
  EXPECT_EQ(here, (std::vector<std::string>{"chrome /usr/lib/chromium/chromium chromium",
                                            "chrome /opt/google/chrome/chrome chrome",
                                            "edge /opt/microsoft/msedge/msedge msedge"}));
}

TEST(BrowserLaunch, ArgumentsAndCatalogEntry) {
  EXPECT_EQ(browser::launch_arguments(9222, std::nullopt, std::nullopt),
            (std::vector<std::string>{"--remote-debugging-port=9222", "--remote-debugging-address=127.0.0.1"}));
  EXPECT_EQ(browser::launch_arguments(9222, 9229, "/p/a b"),
            (std::vector<std::string>{"--remote-debugging-port=9222", "--remote-debugging-address=127.0.0.1",
                                      "--inspect=127.0.0.1:9229", "--user-data-dir=/p/a b", "--no-first-run",
                                      "--no-default-browser-check"}));
  const auto entry = browser::catalog_entry(browser::installations()[0], "/c/browser/chrome");
  EXPECT_EQ(entry.serialize(),
            R"x({"id":"bridge-browser-chrome","title":"Google Chrome","windowsExe":"chromium",)x"
            R"x("signer":"(?:^|,\\s*)O=Google LLC(?:,|$)","packages":[],"macIds":["com.google.Chrome"],)x"
            R"x("macTeam":"EQHXZ8M8AV","pinnedExecutable":"/usr/lib/chromium/chromium",)x"
            R"x("isolatedProfile":"/c/browser/chrome"})x");
}

// `n` UTF-16 units of link: "https://a.b/" and then astral characters (two units each).
std::string link_of_units(std::size_t n) {
  std::string link = "https://a.b/";
  if ((n - link.size()) % 2) link += "x";
  const std::size_t astral = (n - link.size()) / 2;
  for (std::size_t i = 0; i < astral; ++i) link += "\xF0\x9F\x98\x80";
  return link;
}

TEST(BrowserLinks, WebLinksOnly) {
  check_rows(
      {
          {link_of_units(16384), ""},
          {link_of_units(16385), "网页链接过长。"},
          {std::string(16385, 'x'), "网页链接过长。"},  // refused before it is parsed
          {"https://example.com/a?b#c", ""},
          {"http://127.0.0.1:8080", ""},
          {"HTTPS://EXAMPLE.COM", ""},
          {"https://u@example.com/", "只支持 HTTP/HTTPS 网页链接。"},
          {"https://:p@example.com/", "只支持 HTTP/HTTPS 网页链接。"},
          {"ftp://example.com/", "只支持 HTTP/HTTPS 网页链接。"},
          {"file:///etc/passwd", "只支持 HTTP/HTTPS 网页链接。"},
          {"chrome://settings", "只支持 HTTP/HTTPS 网页链接。"},
          {"about:blank", "只支持 HTTP/HTTPS 网页链接。"},
          {"javascript:alert(1)", "只支持 HTTP/HTTPS 网页链接。"},
      },
      [](const std::string& link) { return browser::check_web_link(link); });
  EXPECT_EQ(browser::check_web_link("HTTPS://EXAMPLE.COM")->href(), "https://example.com/");
  EXPECT_FALSE(browser::check_web_link("https://").ok());
}

TEST(BrowserPages, AddressMustBeTheVerifiedPortsPage) {
  const std::string long_id(161, 'a');
  struct Case {
    std::string address;
    std::uint16_t port;
    std::string id;
    std::string error;
  };
  const std::string refused = "页面不属于已核验的应用端口。";
  const Case cases[] = {
      {"ws://127.0.0.1:9222/devtools/page/ABC-123", 9222, "ABC-123", ""},
      {"ws://localhost:9222/devtools/page/ABC-123", 9222, "ABC-123", refused},
      {"ws://[::1]:9222/devtools/page/ABC-123", 9222, "ABC-123", refused},
      {"ws://127.0.0.1:9222/devtools/page/ABC-123?x", 9222, "ABC-123", refused},
      {"ws://127.0.0.1:9222/devtools/page/ABC-123#x", 9222, "ABC-123", refused},
      {"ws://127.0.0.1:9222/devtools/page/ABC-123/", 9222, "ABC-123", refused},
      {"ws://127.0.0.1:9223/devtools/page/ABC-123", 9222, "ABC-123", refused},
      {"ws://u@127.0.0.1:9222/devtools/page/ABC-123", 9222, "ABC-123", refused},
      {"wss://127.0.0.1:9222/devtools/page/ABC-123", 9222, "ABC-123", refused},
      {"ws://127.0.0.1:80/devtools/page/A", 80, "A", refused},  // the default port is dropped
      {"ws://127.0.0.1:9222/devtools/page/" + long_id, 9222, long_id, "invalid target id"},
      {"ws://127.0.0.1:9222/devtools/page/" + long_id.substr(1), 9222, long_id.substr(1), ""},
      {"ws://127.0.0.1:9222/devtools/page/A_B", 9222, "A_B", "invalid target id"},
      {"ws://127.0.0.1:9222/devtools/page/", 9222, "", "invalid target id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(error_of(browser::check_page_target(c.address, c.port, c.id)), c.error);
  }
  // The address is parsed before the id is looked at.
  const auto both_bad = browser::check_page_target("::", 9222, "A_B");
  ASSERT_FALSE(both_bad.ok());
  EXPECT_NE(both_bad.error().message(), "invalid target id");
}

TEST(BrowserTabs, FromListEntries) {
  const platform::Process identity{42, "/usr/lib/chromium/chromium", "2026-01-01T00:00:00.0000000Z", 9222,
                                   std::nullopt};
  auto target = [](std::string id, std::string url, std::optional<std::string> ws, std::string title = "t") {
    return browser::Target{std::move(id), "page", std::move(title), std::move(url), std::move(ws)};
  };
  auto page = [&](std::string id, std::string url) {
    return target(id, std::move(url), "ws://127.0.0.1:9222/devtools/page/" + id);
  };

  // Titles are cut to 100 characters, never inside one.
  std::string astral;
  for (int i = 0; i < 150; ++i) astral += "\xF0\x9F\x98\x80";
  auto tab = browser::tab_debug_address(identity, target("A", "https://x.y/", "ws://127.0.0.1:9222/devtools/page/A", astral));
  ASSERT_TRUE(tab.ok());
  EXPECT_EQ(tab->title, astral.substr(0, 400));
  EXPECT_EQ(tab->address, "ws://127.0.0.1:9222/devtools/page/A");
  EXPECT_EQ(tab->process, identity);
  EXPECT_EQ(browser::tab_debug_address(identity, target("A", "u", "ws://h/x", std::string(150, 'a')))
                .error()
                .message(),
            "页面不属于已核验的应用端口。");
  EXPECT_EQ(browser::tab_debug_address(identity, target("A", "u", std::nullopt)).error().message(),
            "browser tab has no debug address");

  auto ids = [](const common::Result<std::vector<browser::Tab>>& tabs) {
    std::string out;
    if (!tabs.ok()) return "error: " + tabs.error().message();
    for (const auto& t : tabs.value()) out += t.id + ";";
    return out;
  };
  auto list = [&] {
    return std::vector<browser::Target>{page("A", "about:blank"), page("B", "chrome://newtab/"),
                                        page("C", "edge://newtab/"), page("D", "https://x.y/"),
                                        page("E", "ftp://x.y/")};
  };
  EXPECT_EQ(ids(browser::collect_page_tabs(identity, list(), true)), "A;D;");
  EXPECT_EQ(ids(browser::collect_page_tabs(identity, list(), false)), "A;B;C;D;E;");
  auto bad = list();
  bad.push_back(target("F", "https://x.y/", "ws://127.0.0.1:9999/devtools/page/F"));
  EXPECT_EQ(ids(browser::collect_page_tabs(identity, bad, true)), "error: 页面不属于已核验的应用端口。");
  // A filtered-out entry is dropped before its address is looked at.
  EXPECT_EQ(ids(browser::collect_page_tabs(identity, {target("G", "chrome://x/", std::nullopt)}, true)), "");
  EXPECT_EQ(ids(browser::collect_page_tabs(identity, {target("G", "chrome://x/", std::nullopt)}, false)),
            "error: browser tab has no debug address");
}

}  // namespace
}  // namespace bridge
