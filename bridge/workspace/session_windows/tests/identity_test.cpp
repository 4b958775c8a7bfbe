// Application identities of windows and processes, over a table of facts, and
// the list entries built from applications.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "bridge/workspace/session_windows/identity.hpp"
#include "common/json/json.hpp"

namespace bridge::stream_apps {
namespace {

namespace fs = std::filesystem;

// Windows with their processes and children, processes with their identities.
struct TableFacts : WindowFacts {
  std::map<WindowHandle, std::uint32_t> owners;
  std::map<WindowHandle, std::vector<WindowHandle>> children;
  std::map<std::uint32_t, std::string> identities;
  int identity_reads = 0;

  bool is_window(WindowHandle w) override { return owners.count(w) > 0; }
  std::uint32_t window_process(WindowHandle w) override { return owners.count(w) ? owners[w] : 0; }
  void enum_child_windows(WindowHandle w, const std::function<bool(WindowHandle)>& visit) override {
    for (auto c : children[w])
      if (!visit(c)) return;
  }
  std::optional<std::string> process_app_user_model_id(std::uint32_t pid) override {
    ++identity_reads;
    if (!identities.count(pid)) return std::nullopt;
    return identities[pid];
  }
};

Application store_app() {
  Application a;
  a.title = "Store";
  a.path = "Vendor.App_x!App";
  a.kind = ApplicationKind::store;
  a.window_ids = {"Vendor.App_x!App", "Vendor.App_x!AppL"};
  a.match = "Store";
  return a;
}

TEST(WindowIdentity, APlainProcessGivesItsOwnIdentityUnchanged) {
  TableFacts facts;
  facts.owners = {{10, 100}};
  facts.identities = {{100, "Vendor.App_x!App"}};
  EXPECT_EQ(resolve_window_app(facts, 10, 100, "app.exe"), "Vendor.App_x!App");
  EXPECT_EQ(resolve_window_app(facts, 10, 101, "app.exe"), std::nullopt);  // another process's window
  EXPECT_EQ(resolve_window_app(facts, 11, 100, "app.exe"), std::nullopt);  // no such window
  EXPECT_EQ(resolve_window_app(facts, 0, 100, "app.exe"), std::nullopt);
}

TEST(WindowIdentity, AFrameHostGivesTheSingleIdentityOfItsChildren) {
  TableFacts facts;
  facts.owners = {{10, 1}, {11, 1}, {12, 200}, {13, 200}, {14, 300}};
  facts.identities = {{200, "Vendor.App_x!App"}, {300, "Other.Pkg!Main"}};
  // Children of the host's own process (no identity) add nothing; the identity is lower-cased.
  facts.children[10] = {11, 12, 13};
  for (const char* name : {"ApplicationFrameHost.exe", "APPLICATIONFRAMEHOST.EXE.exe", "applicationframehost"})
    EXPECT_EQ(resolve_window_app(facts, 10, 1, name), "vendor.app_x!app") << name;
  // Two packaged processes: no single identity.
  facts.children[10] = {11, 12, 14};
  EXPECT_EQ(resolve_window_app(facts, 10, 1, "ApplicationFrameHost.exe"), std::nullopt);
  // Without the frame-host name the host's own identity counts (it has none).
  facts.children[10] = {12};
  EXPECT_EQ(resolve_window_app(facts, 10, 1, "frame.exe"), std::nullopt);
}

TEST(WindowIdentity, AFrameHostWithTooManyChildrenHasNone) {
  TableFacts facts;
  facts.owners = {{10, 1}};
  facts.identities = {{200, "Vendor.App_x!App"}};
  for (WindowHandle c = 1000; c < 1000 + 256; ++c) {
    facts.owners[c] = 200;
    facts.children[10].push_back(c);
  }
  EXPECT_EQ(resolve_window_app(facts, 10, 1, "applicationframehost.exe"), "vendor.app_x!app");
  facts.owners[2000] = 200;
  facts.children[10].push_back(2000);
  facts.identity_reads = 0;
  EXPECT_EQ(resolve_window_app(facts, 10, 1, "applicationframehost.exe"), std::nullopt);
  EXPECT_EQ(facts.identity_reads, 1);  // one process, read once
}

TEST(WindowIdentity, ProcessIdentityComesFromTheEnvironment) {
  const fs::path root = fs::temp_directory_path() / ("identity-proc-" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto environ = [&](std::uint32_t pid, const std::string& text) {
    fs::create_directories(root / std::to_string(pid));
    std::ofstream(root / std::to_string(pid) / "environ", std::ios::binary) << text;
  };
  using namespace std::string_literals;
  environ(1, "PATH=/bin\0FLATPAK_ID=org.example.App\0HOME=/root\0"s);
  environ(2, "PATH=/bin\0"s);
  environ(3, "FLATPAK_ID=\0"s);
  environ(4, "FLATPAK_ID="s + std::string(512, 'a'));
  environ(5, "FLATPAK_ID="s + std::string(513, 'a'));
  environ(6, "FLATPAK_ID="s + std::string(256, 'a') + "\xF0\x9F\x98\x80"s + std::string(255, 'a'));  // 513 units
  environ(7, "FLATPAK_ID=\xFF\xFE"s);
  EXPECT_EQ(process_app_user_model_id(1, root), "org.example.App");
  EXPECT_EQ(process_app_user_model_id(2, root), std::nullopt);
  EXPECT_EQ(process_app_user_model_id(3, root), std::nullopt);
  EXPECT_EQ(process_app_user_model_id(4, root), std::string(512, 'a'));
  EXPECT_EQ(process_app_user_model_id(5, root), std::nullopt);
  EXPECT_EQ(process_app_user_model_id(6, root), std::nullopt);
  EXPECT_EQ(process_app_user_model_id(7, root), std::nullopt);
  EXPECT_EQ(process_app_user_model_id(8, root), std::nullopt);  // no such process
  EXPECT_EQ(process_app_user_model_id(0, root), std::nullopt);
  fs::remove_all(root);
}

TEST(StoreIdentity, MatchesPathAndWindowIdsOfStoreRecordsOnly) {
  Application a = store_app();
  for (const char* id : {"Vendor.App_x!App", "vendor.app_x!app", "VENDOR.APP_X!APPL"})
    EXPECT_TRUE(StreamApp::matches_executable(a, id)) << id;
  for (const char* id : {"Vendor.App_x!Ap", "Vendor.App_x!Other", ""})
    EXPECT_FALSE(StreamApp::matches_executable(a, id)) << id;
  for (auto kind : {ApplicationKind::shortcut, ApplicationKind::exe}) {
    a.kind = kind;
    EXPECT_FALSE(StreamApp::matches_executable(a, "Vendor.App_x!App"));
  }
}

TEST(ListEntries, PinnedNamesAndMemberOrder) {
  Application a;
  a.id = "stream:0123456789abcdef0123456789abcdef";
  a.title = "Chrome";
  for (const char* match : {"GOOGLE CHROME.EXE", "msedge.exe.exe", "Claude", "chrome"}) {
    a.match = match;
    EXPECT_TRUE(is_browser_like(a)) << match;
  }
  for (const char* match : {"chromium", "chrome-beta.exe", "claude2"}) {
    a.match = match;
    EXPECT_FALSE(is_browser_like(a)) << match;
  }
  a.match = "CHROME.EXE";
  EXPECT_EQ(common::json::write(stream_app_json(a)),
            R"({"dom":false,"id":"stream:0123456789abcdef0123456789abcdef","pinned":true,"title":"Chrome"})");
}

}  // namespace
}  // namespace bridge::stream_apps
