// The query helper's answers over fixture /proc trees, and on real processes:
// Chromium with a debug port, and listeners of this test process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "bridge/sources/platform_query/discovery.hpp"
#include "bridge/sources/platform_query/queries.hpp"
#include "bridge/sources/query_runner.hpp"
#include "bridge/formats/media/surfaces.hpp"
#include "common/core/encodings.hpp"
#include "common/core/random.hpp"
#include "common/json/json.hpp"
#include "common/process/process.hpp"
#include "tests/support/chromium.hpp"
#include "tests/support/require.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/run.hpp"
#include "tests/support/system_files.hpp"

namespace bridge::platform_query {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct FakeProcess {
  pid_t pid;
  pid_t ppid = 1;
  std::string exe = "/usr/bin/true";
  std::vector<std::string> argv = {"true"};
  uid_t uid = 1000;
  std::string session = "3";
  std::vector<std::uint64_t> sockets;
  std::uint64_t start_ticks = 12345;
  char state = 'S';
};

struct Listen {
  std::uint16_t port;
  std::uint64_t inode;
  bool any_address = false;
  bool v6 = false;
};

// A /proc tree in a temporary folder.
class Fixture {
public:
  Fixture() : root_(fs::temp_directory_path() / ("orvella-proc-" + common::random::hex(8))) {
    fs::create_directories(root_ / "net");
    std::ofstream(root_ / "stat") << "cpu  1 2 3\nbtime 1700000000\nprocesses 9\n";
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void add(const FakeProcess& p) {
    const auto dir = root_ / std::to_string(p.pid);
    fs::create_directories(dir / "fd");
    std::ofstream(dir / "stat") << p.pid << " (" << fs::path(p.exe).filename().string().substr(0, 15) << ") " << p.state << " "
                                << p.ppid << " 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " << p.start_ticks
                                << " 100 10 0 0\n";
    std::ofstream(dir / "status") << "Name:\tx\nPPid:\t" << p.ppid << "\nUid:\t" << p.uid << "\t" << p.uid << "\t"
                                  << p.uid << "\t" << p.uid << "\n";
    std::ofstream(dir / "sessionid") << p.session;
    std::string cmdline;
    for (const auto& a : p.argv) cmdline += a + '\0';
    std::ofstream(dir / "cmdline", std::ios::binary) << cmdline;
    fs::create_symlink(p.exe, dir / "exe");
    int fd = 3;
    for (auto inode : p.sockets) fs::create_symlink("socket:[" + std::to_string(inode) + "]", dir / "fd" / std::to_string(fd++));
  }
  void listen(const Listen& l) {
    char row[256];
    if (l.v6) {
      std::snprintf(row, sizeof row, "   0: %s:%04X 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 %llu 1\n",
                    l.any_address ? "00000000000000000000000000000000" : "00000000000000000000000001000000", l.port,
                    static_cast<unsigned long long>(l.inode));
      tcp6_ += row;
    } else {
      std::snprintf(row, sizeof row, "   0: %s:%04X 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 %llu 1\n",
                    l.any_address ? "00000000" : "0100007F", l.port, static_cast<unsigned long long>(l.inode));
      tcp_ += row;
    }
    std::ofstream(root_ / "net" / "tcp") << "  sl  local_address rem_address   st\n" << tcp_;
    std::ofstream(root_ / "net" / "tcp6") << "  sl  local_address rem_address   st\n" << tcp6_;
  }
  Context context(pid_t self = 900) {
    FakeProcess me{self};
    me.exe = "/usr/bin/orvella-platform-query";
    if (!fs::exists(root_ / std::to_string(self))) add(me);
    return Context{ProcTree(root_, 100), self, 1000, std::string("3")};
  }
  const fs::path& root() const { return root_; }

private:
  fs::path root_;
  std::string tcp_, tcp6_;
};

const std::string true_entry =
    R"({"id":"t","title":"True","windowsExe":"true","signer":"","packages":[],"macIds":[],"macTeam":"","pinnedExecutable":null,"isolatedProfile":null})";

common::json::Value verify(Fixture& f, const std::string& entry = true_entry, pid_t self = 900) {
  auto out = app_window_verify(f.context(self), entry);
  EXPECT_TRUE(out.ok()) << out.error().chain();
  return common::json::parse_json_value(out.ok() ? *out : "null").value();
}

TEST(ProcFixture, StartTimeAndRecords) {
  Fixture f;
  f.add({.pid = 100});
  auto c = f.context();
  EXPECT_EQ(c.proc.started(100), "2023-11-14T22:15:23.4500000Z");
  EXPECT_EQ(round_trip_time(17000000000000001), "2023-11-14T22:13:20.0000001Z");
  auto info = process_info(c, R"({"pid":100,"executable":"x","started":"y","port":1,"inspector":null})");
  EXPECT_EQ(*info, R"({"pid":100,"started":"2023-11-14T22:15:23.4500000Z","executable":"/usr/bin/true"})");
  EXPECT_EQ(*process_info(c, R"({"pid":4242})"), "null");
  // Exited, not yet collected by its parent: gone.
  f.add({.pid = 101, .state = 'Z'});
  EXPECT_EQ(*process_info(f.context(), R"({"pid":101})"), "null");
}

TEST(ProcFixture, VerificationOutcomes) {
  const std::string no_port = "应用已运行但没有可接入的调试接口，请正常退出应用后重新打开。";
  const std::string refused = "调试端口归属不匹配或对外开放，已拒绝接入。";
  {
    SCOPED_TRACE("one main process with renderer and relaunched copy, inspector on loopback");
    Fixture f;
    f.add({.pid = 100, .argv = {"true", "--remote-debugging-port=9222", "--inspect=127.0.0.1:9229"}, .sockets = {555, 556}});
    f.add({.pid = 101, .ppid = 100, .argv = {"true", "--type=renderer"}});
    f.add({.pid = 102, .ppid = 100, .argv = {"true"}});
    f.listen({9222, 555});
    f.listen({9222, 555, false, true});
    f.listen({9229, 556});
    auto v = verify(f);
    EXPECT_EQ(v["installed"], true);
    EXPECT_EQ(v["running"], true);
    EXPECT_EQ(v["executable"], "/usr/bin/true");
    EXPECT_EQ(v["reason"], "");
    EXPECT_EQ(common::json::write(v["process"]),
              R"({"executable":"/usr/bin/true","inspector":9229,"pid":100,"port":9222,"started":"2023-11-14T22:15:23.4500000Z"})");
  }
  struct Case {
    const char* name;
    std::vector<FakeProcess> processes;
    std::vector<Listen> listeners;
    bool running;
    std::string reason;
    bool inspector_null = false;
  };
  const std::vector<Case> cases = {
      {"no debug port", {{.pid = 100}}, {}, true, no_port},
      {"port 1023", {{.pid = 100, .argv = {"true", "--remote-debugging-port=1023"}}}, {}, true, no_port},
      {"port 65536", {{.pid = 100, .argv = {"true", "--remote-debugging-port=65536"}}}, {}, true, no_port},
      {"nothing listens yet", {{.pid = 100, .argv = {"true", "--remote-debugging-port=9222"}}}, {}, true, refused},
      {"bound to 0.0.0.0",
       {{.pid = 100, .argv = {"true", "--remote-debugging-port=9222"}, .sockets = {555}}},
       {{9222, 555, true}},
       true,
       refused},
      {"another process also listens",
       {{.pid = 100, .argv = {"true", "--remote-debugging-port=9222"}, .sockets = {555}}, {.pid = 300, .exe = "/usr/bin/env", .sockets = {777}}},
       {{9222, 555}, {9222, 777, false, true}},
       true,
       refused},
      {"inspector without address",
       {{.pid = 100, .argv = {"true", "--remote-debugging-port=9222", "--inspect=9229"}, .sockets = {555, 556}}},
       {{9222, 555}, {9229, 556}},
       true,
       "",
       true},
      {"a rewritten title with a renderer",
       {{.pid = 100, .argv = {"/usr/bin/true --remote-debugging-port=9222 --user-data-dir=/tmp/p q"}, .sockets = {555}},
        {.pid = 101, .ppid = 100, .argv = {"/usr/bin/true --type=renderer --lang=en-US"}}},
       {{9222, 555}},
       true,
       ""},
      {"two instances", {{.pid = 100}, {.pid = 200}}, {}, true, "同一用户存在多个应用实例，暂不接管。"},
      {"other user and other session do not count",
       {{.pid = 100}, {.pid = 200, .uid = 0}, {.pid = 201, .session = "9"}},
       {},
       true,
       no_port},
      {"only another user's instance", {{.pid = 200, .uid = 0}}, {}, false,
       "应用已安装，请先在设备上启动并开启本机 CDP 调试接口。"},
      {"it hosts the helper",
       {{.pid = 100, .argv = {"true", "--remote-debugging-port=9222"}, .sockets = {555}}, {.pid = 800, .ppid = 100, .exe = "/usr/bin/env"}},
       {{9222, 555}},
       true,
       "该应用正在承载当前开发会话，已保护，不接管。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const auto& p : c.processes) f.add(p);
    for (const auto& l : c.listeners) f.listen(l);
    bool hosted = std::any_of(c.processes.begin(), c.processes.end(), [](auto& p) { return p.pid == 800; });
    if (hosted) {
      FakeProcess me{900, 800, "/usr/bin/orvella-platform-query"};
      f.add(me);
    }
    auto v = verify(f);
    EXPECT_EQ(v["running"], c.running);
    EXPECT_EQ(v["reason"], c.reason);
    if (c.inspector_null) {
      EXPECT_TRUE(v["process"]["inspector"].is_null());
    }
    if (!c.reason.empty()) {
      EXPECT_TRUE(v["process"].is_null());
    }
  }
  {
    SCOPED_TRACE("nothing installed");
    Fixture f;
    auto v = verify(f, R"({"id":"x","title":"X","windowsExe":"orvella-none","signer":"","packages":[],"macIds":[],"macTeam":"","pinnedExecutable":null,"isolatedProfile":null})");
    EXPECT_EQ(v["installed"], false);
    EXPECT_EQ(v["reason"], "未找到可核验的应用安装。");
  }
}

// Rewritten process titles are split back into arguments only when the text
// before a " --" names the process's executable.
TEST(ProcessTitle, SplitTable) {
  const auto dir = fs::temp_directory_path() / ("orvella-title-" + common::random::hex(8));
  fs::create_directories(dir);
  fs::create_symlink("/usr/bin/true", dir / "link");
  fs::create_directories(dir / "p q");
  const std::string link = (dir / "link").string();
  const std::string spaced = (dir / "p q").string();
  const std::string chromium = "/usr/lib/chromium/chromium";
  using Args = std::vector<std::string>;
  struct Case {
    const char* name;
    Args argv;
    std::string exe;
    Args want;  // empty: unchanged
  };
  const std::vector<Case> cases = {
      {"a headed browser's title, a space inside a value",
       {chromium + " --remote-debugging-port=9222 --user-data-dir=/tmp/p q --no-sandbox"},
       chromium,
       {chromium, "--remote-debugging-port=9222", "--user-data-dir=/tmp/p q", "--no-sandbox"}},
      {"followed by the empty rest of the old argv area",
       {chromium + " --type=zygote --no-sandbox", "", ""},
       chromium,
       {chromium, "--type=zygote", "--no-sandbox"}},
      {"a path that resolves to the executable", {link + " --a --b"}, "/usr/bin/true", {link, "--a", "--b"}},
      {"an executable path holding \" --\"",
       {"/opt/My App --beta/app --port=1 --x"},
       "/opt/My App --beta/app",
       {"/opt/My App --beta/app", "--port=1", "--x"}},
      {"plain arguments after the last switch",
       {chromium + " --no-sandbox about:blank https://a/"},
       chromium,
       {chromium, "--no-sandbox", "about:blank https://a/"}},
      {"after a port", {chromium + " --remote-debugging-port=9222 https://a/"}, chromium,
       {chromium, "--remote-debugging-port=9222", "https://a/"}},
      {"after an existing folder with spaces",
       {chromium + " --user-data-dir=" + spaced + " about:blank"},
       chromium,
       {chromium, "--user-data-dir=" + spaced, "about:blank"}},
      {"an existing folder with spaces last", {chromium + " --user-data-dir=" + spaced}, chromium,
       {chromium, "--user-data-dir=" + spaced}},
      {"a missing folder with spaces last ends at its first space",
       {chromium + " --user-data-dir=/nonexistent/p q"},
       chromium,
       {chromium, "--user-data-dir=/nonexistent/p", "q"}},
      {"a real argv with spaces and \" --\" inside arguments",
       {chromium, "--user-data-dir=/tmp/a --b", "x y"},
       chromium,
       {}},
      {"one element and a non-empty one", {chromium + " --a", "--b"}, chromium, {}},
      {"a relative first piece", {"chromium --remote-debugging-port=9222"}, chromium, {}},
      {"another executable", {"/usr/bin/false --a"}, "/usr/bin/true", {}},
      {"no switches", {chromium}, chromium, {}},
      {"no executable known", {chromium + " --a"}, "", {}},
      {"nothing", {}, chromium, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_process_title(c.argv, c.exe), c.want.empty() ? c.argv : c.want);
  }
  fs::remove_all(dir);
}

TEST(ProcFixture, TrustedExecutables) {
  EXPECT_TRUE(is_trusted_executable("/usr/bin/true"));
  const auto dir = fs::temp_directory_path() / ("orvella-trust-" + common::random::hex(8));
  fs::create_directories(dir);
  fs::copy_file("/usr/bin/true", dir / "true");
  EXPECT_FALSE(is_trusted_executable((dir / "true").string())) << "outside /usr and /opt";
  EXPECT_FALSE(is_trusted_executable("/usr/bin/orvella-none"));
  fs::remove_all(dir);
}

TEST(ProcFixture, ProcessQueryCountAndNames) {
  Fixture f;
  f.add({.pid = 100, .argv = {"true", "--remote-debugging-port=9222"}, .sockets = {555}});
  f.add({.pid = 200, .uid = 0, .sockets = {777}});
  f.add({.pid = 300, .session = "9"});
  f.add({.pid = 400, .exe = "/opt/orvella/OrvellaHost"});
  f.add({.pid = 401, .exe = "/opt/orvella/OrvellaHost", .session = "7"});
  f.add({.pid = 402, .exe = "/opt/orvella/OrvellaHost", .uid = 0});
  f.listen({9222, 555});
  f.listen({9333, 777});
  auto c = f.context();
  EXPECT_EQ(*browser_process_query(c, R"({"pid":100,"executable":"","started":"","port":9222})"),
            R"({"pid":100,"executable":"/usr/bin/true","started":"2023-11-14T22:15:23.4500000Z","port":9222,"inspector":null})");
  EXPECT_EQ(*browser_process_query(c, R"({"pid":100,"executable":"","started":"","port":9333})"), "null");
  EXPECT_EQ(*browser_process_query(c, R"({"pid":200,"executable":"","started":"","port":9333})"), "null");
  EXPECT_EQ(*browser_process_query(c, R"({"pid":300,"executable":"","started":"","port":9222})"), "null");
  EXPECT_EQ(*browser_process_query(c, R"({"pid":555,"executable":"","started":"","port":9222})"), "null");
  EXPECT_EQ(*host_process_count(c, "OrvellaHost"), "2");
  EXPECT_EQ(*host_process_count(c, "Missing"), "0");
  EXPECT_EQ(*window_list_by_ids(c, "[100,4242,400,100]"),
            R"([{"name":"true","pid":100},{"name":"OrvellaHost","pid":400},{"name":"true","pid":100}])");
  EXPECT_EQ(*window_list_by_ids(c, "[4242]"), "[]");
}

TEST(ProcFixture, StopRefusesAncestorsAndSeveral) {
  Fixture f;
  f.add({.pid = 100});
  f.add({.pid = 200});
  auto two = app_stop(f.context(), R"({"executable":"/usr/bin/true","profile":null})");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().message(), "Multiple application instances are not supported");
  Fixture g;
  g.add({.pid = 100});
  g.add({.pid = 900, .ppid = 100, .exe = "/usr/bin/orvella-platform-query"});
  auto protectedStop = app_stop(g.context(), R"({"executable":"/usr/bin/true","profile":null})");
  ASSERT_FALSE(protectedStop.ok());
  EXPECT_EQ(protectedStop.error().message(), "Current development session is protected");
  EXPECT_EQ(*app_stop(g.context(), R"({"executable":"/usr/bin/none","profile":null})"), "ok");
}

// Real processes through the installed helper.
class RealProcesses : public ::testing::Test {
protected:
  void SetUp() override {
    saved_ = platform::query_settings();
    platform::query_settings().helper = ORVELLA_QUERY_HELPER;
  }
  void TearDown() override { platform::query_settings() = saved_; }
  platform::QuerySettings saved_;
  boost::asio::io_context io_;
};

std::uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

int listen_on(std::uint32_t address, std::uint16_t& port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(s, 1);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  port = ntohs(a.sin_port);
  return s;
}

TEST_F(RealProcesses, ListenersOfThisProcess) {
  std::uint16_t loop = 0, any = 0;
  int a = listen_on(INADDR_LOOPBACK, loop), b = listen_on(INADDR_ANY, any);
  const auto me = static_cast<std::uint32_t>(::getpid());
  auto ask = [&](std::uint16_t port) {
    platform::Process p{me, "", "", port, std::nullopt};
    auto reply = test_support::run(io_, platform::run_named_query("browser-process-query", p.to_json()));
    EXPECT_TRUE(reply.ok());
    return reply.ok() ? *reply : std::string();
  };
  EXPECT_NE(ask(loop), "null");
  EXPECT_EQ(ask(any), "null") << "a listener on 0.0.0.0 is not loopback";
  ::close(a);
  ::close(b);
}

TEST_F(RealProcesses, ChromiumWithADebugPort) {
  if (!test_support::chromium_installed()) ORVELLA_SKIP_UNLESS_REQUIRED("chromium is not installed");
  const auto dir = fs::temp_directory_path() / ("orvella-chromium-" + common::random::hex(8));
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  const std::uint16_t port = free_port();
  // Other Chromium instances of this user may run beside the test: its own
  // instance is singled out by its profile folder.
  applications::formats::CatalogEntry entry{"chromium", "Chromium", "chromium", "", {}, {}, "", std::nullopt,
                                   (dir / "a").string()};

  std::optional<common::process::Child> first = test_support::start_chromium(dir / "a", port);
  platform::Observation seen;
  EXPECT_TRUE(test_support::eventually(
      [&] {
        auto v = test_support::run(io_, platform::verify_application(entry));
        EXPECT_TRUE(v.ok()) << v.error().chain();
        if (v.ok()) seen = *v;
        return !v.ok() || seen.process;
      },
      20s));
  EXPECT_TRUE(seen.installed);
  EXPECT_TRUE(seen.running);
  ASSERT_TRUE(seen.process) << seen.reason;
  EXPECT_EQ(seen.process->pid, static_cast<std::uint32_t>(first->pid()));
  EXPECT_EQ(seen.process->port, port);
  EXPECT_EQ(seen.process->executable, "/usr/lib/chromium/chromium");
  EXPECT_TRUE(std::regex_match(seen.process->started, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{7}Z)")))
      << seen.process->started;
  EXPECT_TRUE(test_support::run(io_, platform::query_process(*seen.process)).value());

  std::optional<common::process::Child> second = test_support::start_chromium(dir / "b", free_port());
  entry.isolated_profile.reset();
  platform::Observation both;
  test_support::eventually(
      [&] {
        both = test_support::run(io_, platform::verify_application(entry)).value();
        return both.reason == "同一用户存在多个应用实例，暂不接管。";
      },
      10s);
  EXPECT_EQ(both.reason, "同一用户存在多个应用实例，暂不接管。");
  EXPECT_FALSE(both.process);
  second.reset();

  first.reset();  // killed and reaped
  EXPECT_TRUE(test_support::eventually([&] { return !test_support::run(io_, platform::query_process(*seen.process)).value(); }));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Installations laid out as packages lay them out, in the machine's own folders, each under a
// name of its own (root only).
class Installed : public RealProcesses {
protected:
  void SetUp() override {
    RealProcesses::SetUp();
    if (!test_support::SystemFiles::writable()) ORVELLA_SKIP_UNLESS_REQUIRED("installing under /usr and /opt needs root");
  }
  static applications::formats::CatalogEntry entry_for(const std::string& name) {
    return {name, name, name, "", {}, {}, "", std::nullopt, std::nullopt};
  }
  platform::Observation verify(const std::string& name) {
    auto seen = test_support::run(io_, platform::verify_application(entry_for(name)));
    EXPECT_TRUE(seen.ok()) << seen.error().chain();
    return seen.ok() ? *seen : platform::Observation{};
  }
};

// A candidate that is a link counts as the file it leads to, judged by the unchanged trust rule.
TEST_F(Installed, ALinkCountsAsTheFileItLeadsTo) {
  const auto mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                    fs::perms::others_exec;
  struct Case {
    const char* name;
    std::string target;  // the file, {n} standing for the name
    std::string link;    // the /usr/bin link's text
    fs::perms target_mode;
    std::optional<std::string> installation;  // none: not installed
  };
  const std::vector<Case> cases = {
      {"to /usr/lib/<name>/<name>", "/usr/lib/{n}/{n}", "/usr/lib/{n}/{n}", mode, "/usr/lib/{n}/{n}"},
      {"relative, to /usr/lib", "/usr/lib/{n}/{n}", "../lib/{n}/{n}", mode, "/usr/lib/{n}/{n}"},
      {"to /opt", "/opt/{n}-app/{n}", "/opt/{n}-app/{n}", mode, "/opt/{n}-app/{n}"},
      {"to a group-writable file", "/usr/lib/{n}/{n}", "/usr/lib/{n}/{n}", mode | fs::perms::group_write, std::nullopt},
      {"to a root-owned file outside /usr and /opt", "{tmp}/{n}/{n}", "{tmp}/{n}/{n}", mode, std::nullopt},
      {"to a file of another name", "/usr/lib/{n}/{n}-bin", "/usr/lib/{n}/{n}-bin", mode, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "orvella-linked-app-" + common::random::hex(8);
    auto fill = [&](std::string text) {
      for (auto [key, value] : {std::pair<std::string, std::string>{"{n}", name}, {"{tmp}", fs::temp_directory_path().string()}})
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), value);
      return text;
    };
    test_support::SystemFiles files;
    files.copy("/usr/bin/true", fill(c.target), c.target_mode);
    files.link(fill(c.link), "/usr/bin/" + name);
    const auto seen = verify(name);
    EXPECT_EQ(seen.installed, c.installation.has_value());
    EXPECT_EQ(seen.executable, c.installation ? std::optional(fill(*c.installation)) : std::nullopt);
  }
}

// Started through its link, an instance shows the real file as its executable: the check finds it
// running, and a stop of the executable the check named ends it.
TEST_F(Installed, AnInstanceStartedThroughALinkIsSeenAndStopped) {
  const std::string name = "orvella-linked-app-" + common::random::hex(8);
  const std::string real = "/usr/lib/" + name + "/" + name;
  test_support::SystemFiles files;
  files.copy("/usr/bin/sleep", real, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
  files.link(real, "/usr/bin/" + name);
  common::process::Command command;
  command.program = "/usr/bin/" + name;
  command.args = {"60"};
  auto child = common::process::spawn(command);
  ASSERT_TRUE(child.ok()) << child.error().chain();

  platform::Observation seen;
  EXPECT_TRUE(test_support::eventually(
      [&] {
        seen = verify(name);
        return seen.running;
      },
      10s));
  EXPECT_EQ(seen.executable, real);
  EXPECT_EQ(seen.reason, "应用已运行但没有可接入的调试接口，请正常退出应用后重新打开。");
  ASSERT_TRUE(seen.executable);

  const common::json::Value stop{{"executable", *seen.executable}, {"profile", nullptr}};
  auto stopped = test_support::run(io_, platform::run_named_query("app-stop", stop.dump()));
  ASSERT_TRUE(stopped.ok()) << stopped.error().chain();
  EXPECT_EQ(*stopped, "ok");
  std::optional<common::process::ExitStatus> status;
  EXPECT_TRUE(test_support::eventually(
      [&] {
        status = child->try_wait().value();
        return status.has_value();
      },
      5s))
      << "the instance still runs after its stop";
  if (status) {
    EXPECT_EQ(status->signal, SIGKILL);
  }
}

// Desktop entries in fixture folders.
class Discovery : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvella-xdg-" + common::random::hex(8));
    fs::create_directories(dir_ / "home/applications/sub");
    fs::create_directories(dir_ / "system/applications");
    settings_.data_dirs = {dir_ / "home", dir_ / "system"};
    settings_.search_path = {"/usr/bin", "/bin"};
    settings_.icon_dirs = {dir_ / "home/icons"};
    settings_.pixmap_dirs = {dir_ / "pixmaps"};
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void entry(const std::string& rel, const std::string& body) {
    std::ofstream(dir_ / rel) << "[Desktop Entry]\n" << body;
  }
  fs::path dir_;
  DiscoverySettings settings_;
};

TEST_F(Discovery, ListsLaunchableApplications) {
  std::ofstream(dir_ / "script.sh") << "#!/bin/sh\n";
  fs::permissions(dir_ / "script.sh", fs::perms::owner_all);
  entry("system/applications/env.desktop", "Type=Application\nName=Env Tool\nExec=env %U\nIcon=orvella-env\n");
  entry("home/applications/sub/true.desktop", "Type=Application\nName=True \"Quoted\"\nExec=\"/usr/bin/true\" --flag %f\n");
  entry("system/applications/hidden.desktop", "Type=Application\nName=Hidden\nExec=env\nHidden=true\n");
  entry("system/applications/nodisplay.desktop", "Type=Application\nName=NoDisplay\nExec=env\nNoDisplay=true\n");
  entry("system/applications/terminal.desktop", "Type=Application\nName=Term\nExec=env\nTerminal=true\n");
  entry("system/applications/link.desktop", "Type=Link\nName=Link\nURL=https://example.invalid/\n");
  entry("system/applications/script.desktop", "Type=Application\nName=Script\nExec=" + (dir_ / "script.sh").string() + "\n");
  entry("system/applications/missing.desktop", "Type=Application\nName=Missing\nExec=orvella-not-installed\n");
  // The user's entry of an id shadows the system's.
  entry("home/applications/shadow.desktop", "Type=Application\nName=Mine\nExec=env\n");
  entry("system/applications/shadow.desktop", "Type=Application\nName=Theirs\nExec=env\n");

  auto listed = app_discovery(settings_);
  ASSERT_TRUE(listed.ok());
  auto apps = common::json::parse_json_value(*listed).value();
  std::vector<std::string> titles;
  for (auto& a : apps) titles.push_back(a["title"].get<std::string>());
  EXPECT_EQ(titles, (std::vector<std::string>{"Mine", "True \"Quoted\"", "Env Tool"}));
  EXPECT_EQ(apps[2]["kind"], "shortcut");
  EXPECT_EQ(apps[2]["path"], (dir_ / "system/applications/env.desktop").string());
  EXPECT_EQ(apps[2]["executable"], fs::canonical("/usr/bin/env").string());
  EXPECT_EQ(apps[2]["match"], "env");

  EXPECT_EQ(split_exec(R"("/a b/c" x\y %% %u)"), (std::vector<std::string>{"/a b/c", "x\\y", "%"}));
  EXPECT_EQ(split_exec(R"("unterminated)"), std::nullopt);
}

TEST_F(Discovery, IconsScaledTo32) {
  media::Image big;
  big.width = big.height = 64;
  big.channels = 4;
  big.pixels.assign(64 * 64 * 4, 200);
  fs::create_directories(dir_ / "home/icons/hicolor/64x64/apps");
  std::ofstream(dir_ / "home/icons/hicolor/64x64/apps/orvella-env.png", std::ios::binary) << media::encode_png(big).value();
  entry("system/applications/env.desktop", "Type=Application\nName=Env Tool\nExec=env\nIcon=orvella-env\n");
  entry("system/applications/true.desktop", "Type=Application\nName=True\nExec=true\nIcon=orvella-missing\n");
  const std::string input = R"([{"id":"stream:a","title":"Env Tool","icon":null,"path":")" +
                            (dir_ / "system/applications/env.desktop").string() +
                            R"(","kind":"shortcut","windowIds":[],"executable":null,"bundle_id":null,"match":"env"},)" +
                            R"({"id":"stream:b","title":"True","icon":null,"path":")" +
                            (dir_ / "system/applications/true.desktop").string() +
                            R"(","kind":"shortcut","windowIds":[],"executable":null,"bundle_id":null,"match":"true"}])";
  auto icons = app_icons(settings_, input);
  ASSERT_TRUE(icons.ok()) << icons.error().chain();
  auto list = common::json::parse_json_value(*icons).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "stream:a");
  const std::string url = list[0]["icon"];
  ASSERT_TRUE(url.starts_with("data:image/png;base64,"));
  auto png = common::encoding::base64_decode(url.substr(22)).value();
  auto image = media::decode_png(png).value();
  EXPECT_EQ(image.width, 32u);
  EXPECT_EQ(image.height, 32u);
}

TEST_F(Discovery, LaunchStartsOnlyListedEntries) {
  const auto marker = dir_ / "launched";
  entry("system/applications/touch.desktop", "Type=Application\nName=Touch\nExec=touch " + marker.string() + "\n");
  std::ofstream(dir_ / "elsewhere.desktop") << "[Desktop Entry]\nType=Application\nName=X\nExec=touch " << marker.string() << "\n";
  auto app = [&](const fs::path& p) {
    return R"({"id":"stream:a","title":"Touch","icon":null,"path":")" + p.string() +
           R"(","kind":"shortcut","windowIds":[],"executable":null,"bundle_id":null,"match":"touch"})";
  };
  auto refused = app_launch(settings_, app(dir_ / "elsewhere.desktop"));
  ASSERT_FALSE(refused.ok());
  auto launched = app_launch(settings_, app(dir_ / "system/applications/touch.desktop"));
  ASSERT_TRUE(launched.ok()) << launched.error().chain();
  EXPECT_EQ(*launched, "");
  EXPECT_TRUE(test_support::eventually([&] { return fs::exists(marker); }));
}

}  // namespace
}  // namespace bridge::platform_query
