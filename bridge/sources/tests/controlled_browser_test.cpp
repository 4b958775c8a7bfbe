// The controlled browser: its operations against the scripted peer with a
// scripted installation check (what browsers never do), its start and search
// rules with the scripted check, and the whole path with the real helper and
// the distribution's Chromium.
#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include <boost/asio/io_context.hpp>

#include "bridge/sources/devtools/controlled_browser.hpp"
#include "bridge/sources/devtools/endpoint.hpp"
#include "bridge/sources/query_runner.hpp"
#include "common/core/random.hpp"
#include "common/json/value.hpp"
#include "common/net/http.hpp"
#include "tests/support/chromium.hpp"
#include "tests/support/devtools_peer.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/require.hpp"
#include "tests/support/run.hpp"

namespace bridge {
// Its own namespace: the file shares its unit with the rest of the program.
namespace controlled_browser_cases {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = test_support::DevToolsPeer::Entry;
using browser::ControlledBrowser;

constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string error_text(const auto& result) { return result.ok() ? std::string() : result.error().message(); }

// A list entry of the peer's page `id`.
Json page(std::string id, std::string url, bool address = true) {
  Json t = {{"id", id}, {"type", "page"}, {"title", "t " + id}, {"url", url}};
  if (address) t["webSocketDebuggerUrl"] = "ws://127.0.0.1:$PORT/devtools/page/" + id;
  return t;
}

class Fixture : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvella-browser-" + common::random::hex(8));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  template <class T>
  T run(asio::awaitable<T> aw, std::chrono::steady_clock::duration limit = 90s) {
    return test_support::run(io_, std::move(aw), limit);
  }

  fs::path dir_;
  asio::io_context io_;
};

// A check that reports what `answer` says, counting its calls and keeping the
// entries it was given.
struct ScriptedCheck {
  std::function<platform::Observation(int call)> answer;
  std::shared_ptr<std::vector<applications::formats::CatalogEntry>> seen = std::make_shared<std::vector<applications::formats::CatalogEntry>>();

  applications::Verifier verifier() const {
    return [answer = answer, seen = seen](const applications::formats::CatalogEntry& entry)
               -> asio::awaitable<common::Result<platform::Observation>> {
      seen->push_back(entry);
      co_return answer(static_cast<int>(seen->size()));
    };
  }
};

platform::Observation running(platform::Process process) {
  return {true, process.executable, true, process, ""};
}

// A browser state that has adopted the peer as its browser process.
class PeerBrowser : public Fixture {
protected:
  void start(Json script) {
    script_ = script;
    peer_.emplace(script);
    identity_ = {4242, "/usr/lib/chromium/chromium", "2026-12-16T00:00:00.0000000Z", peer_->port(), std::nullopt};
    browser::Settings settings;
    settings.tab_attempts = 3;
    settings.tab_poll = 1ms;
    check_.answer = [this](int) { return running(current_); };
    current_ = identity_;
    settings.verify = check_.verifier();
    browser_.emplace(dir_, std::move(settings));
    browser_->application = applications::VerifiedApplication{
        browser::catalog_entry(browser::installations()[0], dir_.string()), "", identity_, true};
    browser_->identity = identity_;
  }

  static Json script(Json lists, Json version = Json(), Json create = Json{{"reply", {{"targetId", "NEW"}}}}) {
    Json s;
    Json bodies = Json::array();
    for (const auto& l : lists) bodies.push_back(l.dump());
    s["http"]["/json/list"] = {{"bodies", bodies}};
    if (version.is_null())
      version = {{"webSocketDebuggerUrl", std::string("ws://127.0.0.1:$PORT/devtools/browser/") + kUuid}};
    s["http"]["/json/version"] = {{"body", version.dump()}};
    s["ws"]["/devtools/browser/*"]["commands"]["Target.createTarget"] = Json::array({create});
    s["ws"]["/devtools/page/*"]["commands"]["Target.closeTarget"] = Json::array({{{"reply", {{"success", true}}}}});
    return s;
  }

  // The commands the peer has seen so far; its log is complete up to a script change.
  std::vector<std::string> commands() {
    peer_->set_script(script_);
    std::vector<std::string> out;
    for (const auto& e : peer_->entries("command")) out.push_back(e["method"].get<std::string>() + " " + e["params"].dump());
    return out;
  }

  std::optional<test_support::DevToolsPeer> peer_;
  Json script_;
  platform::Process identity_;
  platform::Process current_;
  ScriptedCheck check_;
  std::optional<ControlledBrowser> browser_;
};

TEST_F(PeerBrowser, OpensALinkAndClosesTheStartTabOnce) {
  const Json start_only = Json::array({page("S", "chrome://new-tab-page-third-party/")});
  const Json both = Json::array({page("S", "chrome://new-tab-page-third-party/"), page("NEW", "https://x.y/")});
  start(script(Json::array({start_only, both, both, both})));
  auto tab = run(browser::handle_operation("HTTPS://X.Y", *browser_));
  ASSERT_TRUE(tab.ok()) << tab.error().chain();
  EXPECT_EQ(tab->id, "NEW");
  EXPECT_EQ(tab->address, peer_->ws("/devtools/page/NEW"));
  EXPECT_EQ(tab->process, identity_);
  EXPECT_TRUE(browser_->used);
  EXPECT_EQ(commands(), (std::vector<std::string>{R"(Target.createTarget {"url":"https://x.y/"})",
                                                  R"(Target.closeTarget {"targetId":"S"})"}));
  // The browser and page sessions were closed.
  EXPECT_TRUE(peer_->wait_for("closed", 2));
  // A second link closes nothing, even with one tab open.
  script_ = script(Json::array({start_only, both}));
  peer_->set_script(script_);
  ASSERT_TRUE(run(browser::handle_operation("https://x.y/", *browser_)).ok());
  EXPECT_EQ(commands().size(), 3u);
}

TEST_F(PeerBrowser, StartTabKeptUnlessItIsTheOnlyStartPage) {
  const Json two = Json::array({page("S", "about:blank"), page("T", "about:blank")});
  const Json other = Json::array({page("S", "https://a.b/")});
  for (const Json& first : {two, other}) {
    SCOPED_TRACE(first.dump());
    Json listed = first;
    listed.push_back(page("NEW", "https://x.y/"));
    start(script(Json::array({first, listed})));
    ASSERT_TRUE(run(browser::handle_operation("https://x.y/", *browser_)).ok());
    EXPECT_EQ(commands().size(), 1u) << "nothing closed";
  }
  // A close the browser does not confirm is not the link's failure.
  Json s = script(Json::array({Json::array({page("S", "about:blank")}),
                               Json::array({page("S", "about:blank"), page("NEW", "https://x.y/")})}));
  s["ws"]["/devtools/page/*"]["commands"]["Target.closeTarget"] = Json::array({{{"reply", {{"success", false}}}}});
  start(s);
  auto tab = run(browser::handle_operation("https://x.y/", *browser_));
  ASSERT_TRUE(tab.ok()) << tab.error().chain();
  EXPECT_EQ(commands().size(), 2u);
}

TEST_F(PeerBrowser, FailuresOfTheEndpoint) {
  const Json one = Json::array({page("S", "https://a.b/")});
  struct Case {
    const char* name;
    Json script;
    std::string error;
    bool websocket;  // whether a browser session was opened
  };
  const Case cases[] = {
      {"version on localhost", script(Json::array({one}), {{"webSocketDebuggerUrl", std::string("ws://localhost:$PORT/devtools/browser/") + kUuid}}),
       "浏览器调试地址不属于此进程。", false},
      {"version on another port", script(Json::array({one}), {{"webSocketDebuggerUrl", std::string("ws://127.0.0.1:1/devtools/browser/") + kUuid}}),
       "浏览器调试地址不属于此进程。", false},
      {"version without a UUID", script(Json::array({one}), {{"webSocketDebuggerUrl", "ws://127.0.0.1:$PORT/devtools/browser/x"}}),
       "invalid local page endpoint", false},
      {"created without targetId", script(Json::array({one}), Json(), {{"reply", Json::object()}}),
       "浏览器未确认创建标签。", true},
      {"tab never listed", script(Json::array({one})), "浏览器标签尚未就绪，请重试。", true},
      {"tab without address", script(Json::array({one, Json::array({page("S", "https://a.b/"), page("NEW", "https://x.y/", false)})})),
       "browser tab has no debug address", true},
      {"first tab without address", script(Json::array({Json::array({page("S", "https://a.b/", false)})})),
       "browser tab has no debug address", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.script);
    EXPECT_EQ(error_text(run(browser::handle_operation("https://x.y/", *browser_))), c.error);
    (void)commands();
    EXPECT_EQ(peer_->entries("open").empty(), !c.websocket);
    if (c.websocket) {
      EXPECT_TRUE(peer_->wait_for("closed"));
    }
  }
  EXPECT_TRUE(browser_->identity) << "the browser stays adopted";
}

TEST_F(PeerBrowser, ListingAndOwnerChecksVerifyEveryTime) {
  Json big = Json::array();
  big.push_back(page("S", "about:blank"));
  for (int i = 0; i < 128; ++i) big.push_back({{"id", "w" + std::to_string(i)}, {"type", "worker"}, {"title", ""}, {"url", ""}});
  Json mixed = Json::array({page("A", "about:blank"), {{"id", "B"}, {"type", "browser_ui"}, {"title", ""}, {"url", ""}},
                            page("C", "https://c.d/")});
  start(script(Json::array({mixed, big})));
  auto pages = run(browser::list_tabs(*browser_));
  ASSERT_TRUE(pages.ok()) << pages.error().chain();
  ASSERT_EQ(pages->size(), 2u);
  EXPECT_EQ((*pages)[1].id, "C");
  EXPECT_EQ(error_text(run(browser::list_tabs(*browser_))), "too many browser tabs");

  auto tabs = browser::collect_page_tabs(*browser_, std::move(*pages));
  ASSERT_TRUE(tabs.ok());
  const browser::Tab tab = (*tabs)[0];
  EXPECT_TRUE(run(browser::check_window_owner(*browser_, tab)).ok());
  browser::Tab stranger = tab;
  stranger.process.pid += 1;
  EXPECT_EQ(error_text(run(browser::check_window_owner(*browser_, stranger))), "浏览器窗口不属于此连接。");

  // The check now reports another process: every operation refuses, and the
  // identity is kept for the next link to clear.
  const auto calls = check_.seen->size();
  current_.started = "2026-12-16T00:00:01.0000000Z";
  EXPECT_EQ(error_text(run(browser::list_tabs(*browser_))), "受控浏览器身份已变化。");
  EXPECT_EQ(error_text(run(browser::verify_endpoint(*browser_))), "受控浏览器身份已变化。");
  EXPECT_EQ(error_text(run(browser::check_window_owner(*browser_, tab))), "浏览器进程已变化。");
  EXPECT_EQ(check_.seen->size(), calls + 3) << "nothing is cached";
  EXPECT_TRUE(browser_->identity);

  ControlledBrowser empty(dir_);
  EXPECT_EQ(error_text(run(browser::list_tabs(empty))), "受控浏览器尚未启动。");
  EXPECT_EQ(error_text(run(browser::verify_endpoint(empty))), "受控浏览器尚未启动。");
  EXPECT_EQ(error_text(browser::collect_page_tabs(empty, {})), "受控浏览器尚未启动。");
}

TEST_F(PeerBrowser, EndpointWhoseProcessChangesWhileConnecting) {
  start(script(Json::array({Json::array()})));
  check_.answer = [this](int call) {
    platform::Process p = identity_;
    if (call >= 2) p.pid += 1;
    return running(p);
  };
  browser_->settings.verify = check_.verifier();
  EXPECT_EQ(error_text(run(browser::verify_endpoint(*browser_))), "浏览器进程已变化。");
  EXPECT_TRUE(peer_->wait_for("closed"));
}

// Search and start with a scripted check: nothing here is a real browser.
class ScriptedStart : public Fixture {
protected:
  // An executable-looking file for candidate `id`.
  browser::Installation candidate(std::string id, bool exists = true) {
    browser::Installation i = browser::installations()[0];
    i.id = id;
    i.executable = dir_ / "bin" / id;
    if (exists) {
      fs::create_directories(i.executable.parent_path());
      std::ofstream(i.executable) << "#!/bin/sh\n";
    }
    return i;
  }
  ControlledBrowser state(std::vector<browser::Installation> candidates,
                          std::function<platform::Observation(const applications::formats::CatalogEntry&, int)> answer) {
    browser::Settings settings;
    settings.candidates = std::move(candidates);
    settings.start_limit = 200ms;
    settings.start_poll = 1ms;
    auto calls = std::make_shared<int>(0);
    settings.verify = [answer, calls, seen = seen_](const applications::formats::CatalogEntry& entry)
        -> asio::awaitable<common::Result<platform::Observation>> {
      seen->push_back(entry);
      co_return answer(entry, ++*calls);
    };
    return ControlledBrowser(dir_ / "capture", std::move(settings));
  }
  std::shared_ptr<std::vector<applications::formats::CatalogEntry>> seen_ = std::make_shared<std::vector<applications::formats::CatalogEntry>>();
};

TEST_F(ScriptedStart, CandidatesInOrderAndTheProfileFolder) {
  auto b = state({candidate("missing", false), candidate("refused"), candidate("chosen"), candidate("later")},
                 [](const applications::formats::CatalogEntry& e, int) {
                   platform::Observation o;
                   o.installed = e.id == "bridge-browser-chosen";
                   o.running = true;  // with this profile, but without a usable port
                   return o;
                 });
  EXPECT_EQ(error_text(run(browser::handle_operation("https://x.y/", b))),
            "应用已运行但没有可接入的调试接口，请正常退出应用后重新打开。");
  std::vector<std::string> ids;
  for (const auto& e : *seen_) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"bridge-browser-refused", "bridge-browser-chosen", "bridge-browser-chosen",
                                           "bridge-browser-chosen"}));
  ASSERT_TRUE(b.application);
  const fs::path profile = dir_ / "capture" / "browser" / "chosen";
  EXPECT_EQ(b.application->entry.isolated_profile, fs::canonical(profile).string());
  EXPECT_EQ(b.application->entry.pinned_executable, (dir_ / "bin" / "chosen").string());
  struct stat st {};
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  {
    // The folder's default access list makes what the browser creates in it private too.
    const mode_t old_mask = ::umask(0);
    const fs::path inside = profile / "made-by-the-browser";
    const int fd = ::open(inside.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    ::umask(old_mask);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::stat(inside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(b.child) << "nothing started";
  EXPECT_FALSE(b.identity);

  auto none = state({candidate("a"), candidate("b", false)}, [](const applications::formats::CatalogEntry&, int) {
    return platform::Observation{};
  });
  EXPECT_EQ(error_text(run(browser::handle_operation("https://x.y/", none))),
            "未找到可核验的 Google Chrome 或 Microsoft Edge 安装。");
  EXPECT_FALSE(none.application);
  EXPECT_EQ(error_text(run(browser::handle_operation("ftp://x.y/", none))), "只支持 HTTP/HTTPS 网页链接。");
}

TEST_F(ScriptedStart, ProfileThatIsALinkStopsTheSearch) {
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directories(dir_ / "capture" / "browser");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "capture" / "browser" / "first");
  auto b = state({candidate("first"), candidate("second")}, [](const applications::formats::CatalogEntry&, int) {
    return platform::Observation{true, std::nullopt, false, std::nullopt, ""};
  });
  EXPECT_EQ(error_text(run(browser::handle_operation("https://x.y/", b))), "浏览器资料目录不能是链接。");
  EXPECT_TRUE(seen_->empty()) << "no candidate checked";
  EXPECT_FALSE(b.application);

  // Profiles live below an absolute folder only.
  browser::Settings settings;
  settings.candidates = {candidate("second")};
  ControlledBrowser relative("capture", std::move(settings));
  EXPECT_FALSE(run(browser::handle_operation("https://x.y/", relative)).ok());
  EXPECT_FALSE(fs::exists("capture"));
}

TEST_F(ScriptedStart, StartRefusals) {
  struct Case {
    const char* name;
    std::optional<std::string> executable;
    std::optional<std::uint16_t> port_after_start;  // none: never ready
    std::string error;
    bool started;
  };
  const Case cases[] = {
      {"no executable", std::nullopt, std::nullopt, "未找到可核验的应用安装。", false},
      {"relative executable", "true", std::nullopt, "the browser executable is not an absolute path", false},
      {"another port", "/bin/true", 1, "应用启动端口与当前实例不匹配，已拒绝接入。", true},
      {"never ready", "/bin/true", std::nullopt, "应用已启动，但调试接口尚未就绪，请稍后重试。", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen_->clear();
    auto b = state({candidate("only")}, [&](const applications::formats::CatalogEntry&, int call) {
      platform::Observation o{true, c.executable, false, std::nullopt, "x"};
      // Calls 1 to 3: the search, the look before starting, the raw check.
      if (call > 3 && c.port_after_start)
        o.process = platform::Process{1, "/bin/true", "s", *c.port_after_start, std::nullopt};
      return o;
    });
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(error_text(run(browser::handle_operation("https://x.y/", b))), c.error);
    EXPECT_EQ(b.child.has_value(), c.started);
    if (c.port_after_start) {
      EXPECT_EQ(seen_->size(), 4u) << "refused at the first look";
    }
    if (c.started && !c.port_after_start) {
      EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
    }
    EXPECT_TRUE(b.application) << "the installation stays chosen";
    EXPECT_FALSE(b.identity);
  }
}

// The whole path: the real query helper and the distribution's Chromium.
class RealBrowser : public Fixture {
protected:
  void SetUp() override {
    if (!test_support::chromium_installed()) ORVELLA_SKIP_UNLESS_REQUIRED("chromium is not installed");
    Fixture::SetUp();
    platform::query_settings().helper = ORVELLA_QUERY_HELPER;
  }
  void TearDown() override {
    if (!dir_.empty()) Fixture::TearDown();
  }
  browser::Settings settings() {
    browser::Settings s;
    s.extra_arguments = test_support::chromium_flags();
    return s;
  }
  std::vector<std::string> pages(ControlledBrowser& b) {
    std::vector<std::string> out;
    auto listed = run(browser::list_tabs(b));
    if (listed.ok())
      for (const auto& t : *listed) out.push_back(t.id);
    return out;
  }
};

TEST_F(RealBrowser, AdoptsABrowserStartedOnItsProfile) {
  const fs::path profile = dir_ / "browser" / "chrome";
  fs::create_directories(profile);
  const auto port = test_support::free_loopback_port();
  auto started = test_support::start_chromium(fs::canonical(profile), port);
  // Until its port listens it is a browser without a usable port, which is refused.
  ASSERT_TRUE(test_support::eventually([&] { return run(devtools::read_version(port)).ok(); }, 20s));
  ControlledBrowser b(dir_, settings());

  auto tab = run(browser::handle_operation("http://127.0.0.1:9/first", b));
  ASSERT_TRUE(tab.ok()) << tab.error().chain() << " / " << (b.application ? b.application->reason : "");
  ASSERT_TRUE(b.identity);
  EXPECT_EQ(b.identity->pid, static_cast<std::uint32_t>(started.pid()));
  EXPECT_EQ(b.identity->port, port);
  EXPECT_FALSE(b.child) << "an adopted browser is not ours to end";
  EXPECT_TRUE(test_support::eventually([&] { return pages(b) == std::vector<std::string>{tab->id}; }, 10s))
      << "the start tab is closed";

  auto second = run(browser::handle_operation("http://127.0.0.1:9/second", b));
  ASSERT_TRUE(second.ok()) << second.error().chain();
  EXPECT_EQ(pages(b).size(), 2u);
  EXPECT_TRUE(run(browser::check_window_owner(b, *tab)).ok());
  auto endpoint = run(browser::verify_endpoint(b));
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().chain();
  EXPECT_TRUE(run(cdp::command(*endpoint, "Browser.getVersion", common::json::Value::object())).ok());
  run(cdp::close(std::move(*endpoint)));
}

std::vector<std::string> command_line(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> out;
  for (std::string arg; std::getline(in, arg, '\0');) out.push_back(arg);
  return out;
}

bool port_open(std::uint16_t port, asio::io_context& io) {
  auto client = common::net::HttpClient::create().value();
  auto r = test_support::run(io, client.fetch({"GET", "http://127.0.0.1:" + std::to_string(port) + "/json/version", {}, {}}));
  return r.ok();
}

TEST_F(RealBrowser, StartsItsOwnBrowserAndEndsItWithTheState) {
  std::optional<ControlledBrowser> b(std::in_place, dir_, settings());
  auto tab = run(browser::handle_operation("http://127.0.0.1:9/", *b));
  ASSERT_TRUE(tab.ok()) << tab.error().chain();
  ASSERT_TRUE(b->child);
  const auto first = *b->identity;
  EXPECT_TRUE(browser::check_page_target(tab->address, first.port, tab->id).ok());

  const std::string profile = fs::canonical(dir_ / "browser" / "chrome").string();
  const auto argv = command_line(first.pid);
  ASSERT_GE(argv.size(), 7u);
  EXPECT_EQ(argv[0], "/usr/lib/chromium/chromium");
  EXPECT_EQ(argv[1], "--remote-debugging-port=" + std::to_string(first.port));
  EXPECT_EQ(argv[2], "--remote-debugging-address=127.0.0.1");
  EXPECT_TRUE(argv[3].starts_with("--inspect=127.0.0.1:")) << argv[3];
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 4, argv.begin() + 7),
            (std::vector<std::string>{"--user-data-dir=" + profile, "--no-first-run", "--no-default-browser-check"}));
  struct stat st {};
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(test_support::eventually([&] { return pages(*b).size() == 1; }, 10s)) << "the start tab is closed";

  // The browser goes away: the listing says so, and the next link starts
  // another one on fresh ports.
  ASSERT_TRUE(b->child->kill().ok());
  EXPECT_TRUE(test_support::eventually([&] { return error_text(run(browser::list_tabs(*b))) == "受控浏览器身份已变化。"; }, 10s));
  auto again = run(browser::handle_operation("http://127.0.0.1:9/again", *b));
  ASSERT_TRUE(again.ok()) << again.error().chain();
  const auto second = *b->identity;
  EXPECT_NE(second.pid, first.pid);
  EXPECT_NE(second.port, first.port);

  b.reset();
  EXPECT_TRUE(test_support::eventually([&] { return ::kill(static_cast<pid_t>(second.pid), 0) != 0; }, 10s));
  EXPECT_FALSE(port_open(second.port, io_));
}

}  // namespace
}  // namespace controlled_browser_cases
}  // namespace bridge
