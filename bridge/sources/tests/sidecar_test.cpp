// The host sidecar with the real OrvellaHost against the service stand-in over
// HTTPS (test CA), fault hosts made of small scripts, the link rules, and the
// host's window list under Xvfb.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>

#include "bridge/sources/host_windows.hpp"
#include "bridge/sources/query_runner.hpp"
#include "bridge/sources/host_sidecar.hpp"
#include "common/core/random.hpp"
#include "common/process/run.hpp"
#include "tests/support/child_service.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/require.hpp"
#include "tests/support/run.hpp"

namespace bridge::tandry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A home folder, the stand-in over HTTPS, and a copy of the host program under
// a name of its own (so that hosts of other tests are not counted as ours).
class Sidecar : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvella-sidecar-" + common::random::hex(8));
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "bin");
    saved_query_ = platform::query_settings();
    saved_sidecar_ = sidecar_settings();
    platform::query_settings().helper = ORVELLA_QUERY_HELPER;
    stem_ = "OrvellaHostT" + common::random::hex(2);
    host_ = dir_ / "bin" / stem_;
    fs::copy_file(ORVELLA_HOST_PROGRAM, host_);

    const std::string root = ORVELLA_SOURCE_DIR;
    common::process::Command ca;
    ca.program = root + "/tests/rig/test-ca";
    ca.args = {(dir_ / "ca").string()};
    auto made = common::process::run_blocking(ca, {.time_limit = 60s});
    ASSERT_TRUE(made.ok() && made->status.success());
    auto started = test_support::ChildService::start(
        {.argv = {"node", root + "/tests/service/server.mjs", "--cert", (dir_ / "ca/server.pem").string(), "--key",
                  (dir_ / "ca/server.key").string()}});
    ASSERT_TRUE(started.ok()) << started.error().chain();
    service_.emplace(std::move(*started));
    https_ = service_->port("https").value_or(0);
    ASSERT_NE(https_, 0);

    for (const char* name : {"HOME", "USER", "SSL_CERT_FILE", origin_variable, "QV_TANDRY_INSTANCE_ID"}) {
      const char* v = std::getenv(name);
      saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("USER", "alice", 1);
    ::setenv("SSL_CERT_FILE", (dir_ / "ca/ca.pem").c_str(), 1);
    ::setenv(origin_variable, origin().c_str(), 1);
  }
  void TearDown() override {
    for (auto& [name, value] : saved_env_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    platform::query_settings() = saved_query_;
    sidecar_settings() = saved_sidecar_;
    service_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(https_); }
  fs::path record() const { return dir_ / "home/.qv_tandry/connection.json"; }
  HostLink link(const fs::path& program, bool personal = true) const {
    return HostLink(program, dir_ / "data/tandry", record(), personal);
  }
  // A fault host: a shell script under the same name as the real one.
  fs::path script_host(const std::string& body) {
    const auto file = dir_ / "fault" / stem_;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(file, fs::perms::owner_all);
    return file;
  }
  // A record as a host writes it, dated 2020 (stale for any start now).
  std::string stale_record() const {
    return R"({"instanceId":"personal_alice","url":")" + origin() + R"(/#/r?device=d&password=p","screenUrl":")" +
           origin() +
           R"(/#/r?device=d&password=p&mode=screen","device":"d","password":"p","updatedAt":"2020-01-01T00:00:00Z"})";
  }
  // The shell command that writes the record dated 2099, fresh for any start.
  std::string write_fresh_record() const {
    return "printf '%s' '" + stale_record() + "' | sed 's/2020-01-01T00:00:00Z/2099-01-01T00:00:00Z/' > " +
           record().string();
  }
  common::Result<void> ensure(HostLink& l) { return test_support::run(io_, ensure_sidecar(l), 60s); }
  void stop(HostLink& l) { test_support::run(io_, stop_sidecar(l)); }

  static bool process_gone(pid_t pid, std::chrono::milliseconds within) {
    return test_support::eventually(
        [&] {
          std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
          std::string text;
          if (!std::getline(stat, text)) return true;
          const auto close = text.rfind(')');
          return close != std::string::npos && text[close + 2] == 'Z';
        },
        within);
  }
  // The name the process list gives `pid`: its executable's file name, which the bridge
  // counts hosts by (the kernel's short name is cut to 15 bytes).
  static std::string process_name(pid_t pid) {
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec ? std::string() : exe.filename().string();
  }

  boost::asio::io_context io_;
  fs::path dir_, host_;
  std::string stem_;
  std::optional<test_support::ChildService> service_;
  std::uint16_t https_ = 0;
  platform::QuerySettings saved_query_;
  SidecarSettings saved_sidecar_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

TEST_F(Sidecar, RealHostStartsIsSharedByNoOneAndEndsOnDrop) {
  auto first = std::make_unique<HostLink>(link(host_));
  const auto started = std::chrono::steady_clock::now();
  auto ok = ensure(*first);
  ASSERT_TRUE(ok.ok()) << ok.error().chain();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  ASSERT_TRUE(first->held);
  EXPECT_EQ(first->held->instance_id, "personal_alice");
  EXPECT_EQ(fs::status(record().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(record()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const pid_t host_pid = first->sidecar->pid();

  // Running with a record: reused without reading anything.
  fs::remove(record());
  EXPECT_TRUE(ensure(*first).ok());
  EXPECT_EQ(first->sidecar->pid(), host_pid);

  auto second = link(host_);
  auto refused = ensure(second);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), text::lock_held);
  EXPECT_FALSE(second.sidecar);

  first.reset();
  EXPECT_TRUE(process_gone(host_pid, 1s));
}

TEST_F(Sidecar, LinkQueryAndPinning) {
  auto l = link(host_);
  auto screen = test_support::run(io_, query_link(l, "screen", std::nullopt), 60s);
  ASSERT_TRUE(screen.ok()) << screen.error().chain();
  const std::string prefix = origin() + "/#/remote?connect=1&device=" + l.held->device;
  EXPECT_TRUE(screen->starts_with(prefix)) << *screen;
  EXPECT_TRUE(screen->ends_with("&mode=screen")) << *screen;
  EXPECT_EQ(pin_window_link(*screen, "window:7:0").error().message(), text::only_app_links);

  auto app = test_support::run(io_, query_link(l, "app", std::string("Text Editor")), 60s);
  ASSERT_TRUE(app.ok()) << app.error().chain();
  EXPECT_TRUE(app->ends_with("&mode=app&app=Text+Editor") || app->ends_with("&mode=app&app=Text%20Editor")) << *app;
  auto pinned = pin_window_link(*app, "window:77:0");
  ASSERT_TRUE(pinned.ok()) << pinned.error().chain();
  EXPECT_TRUE(pinned->ends_with("&mode=app&app=Text+Editor&window=window%3A77%3A0")) << *pinned;
  EXPECT_EQ(pin_window_link(*pinned, "window:8:0").error().message(), text::only_app_links);
  stop(l);
  EXPECT_FALSE(l.sidecar);
  EXPECT_FALSE(l.lock);
}

TEST_F(Sidecar, FaultHostsGiveTheirTexts) {
  sidecar_settings().start_deadline = 1500ms;
  const std::string stale = stale_record();
  fs::create_directories(record().parent_path());
  struct Case {
    const char* name;
    std::string body;
    std::string_view message;
  };
  const Case cases[] = {
      {"exits at once", "exit 0", text::exited_early},
      {"silent with a stale record", "cat > /dev/null", text::start_timed_out},
      {"record with an extra member",
       "printf '%s' '" + stale.substr(0, stale.size() - 1) + ",\"extra\":1}' | sed 's/2020-01-01T00:00:00Z/2099-01-01T00:00:00Z/' > " + record().string() + "; cat > /dev/null",
       text::start_timed_out},
  };
  for (const auto& c : cases) {
    std::ofstream(record()) << stale;
    auto l = link(script_host(c.body));
    auto r = ensure(l);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_FALSE(l.sidecar) << c.name;
    EXPECT_FALSE(l.lock) << c.name;
  }

  // A fresh record of the right kind from a fake host is accepted.
  auto fresh = link(script_host(write_fresh_record() + "; cat > /dev/null"));
  ASSERT_TRUE(ensure(fresh).ok());
  stop(fresh);

  // One-shot runs: too much output and a failing exit.
  auto big = link(script_host("head -c 4194305 /dev/zero"));
  auto r = test_support::run(io_, run_host_command(big, {"--print-link"}, 10s));
  EXPECT_EQ(r.error().message(), text::not_ready);
  auto exact = link(script_host("head -c 4194304 /dev/zero | tr '\\0' a"));
  r = test_support::run(io_, run_host_command(exact, {"--print-link"}, 10s));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 4194304u);
  auto failing = link(script_host("exit 1"));
  EXPECT_EQ(test_support::run(io_, run_host_command(failing, {"--print-link"}, 10s)).error().message(), text::not_ready);
  auto slow = link(script_host("exec sleep 30"));
  EXPECT_EQ(test_support::run(io_, run_host_command(slow, {"--print-link"}, 300ms)).error().message(),
            text::link_timed_out);
  EXPECT_EQ(test_support::run(io_, run_host_command(slow, {"--list-apps", "--json"}, 300ms)).error().message(),
            text::list_timed_out);
}

// A stop ends the host as its user would: the end of its input is the host's own stop (it
// releases what its controllers hold and closes their sessions), which it is given the time to
// finish; only a host still running after the limit is killed.
TEST_F(Sidecar, StopLetsTheHostEndThroughItsInputAndKillsOnlyOneThatOutstaysTheLimit) {
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(test_support::scaled(2s));
  sidecar_settings().stop_limit = limit;
  const auto marker = dir_ / "ended-on-its-own";
  struct Case {
    const char* name;
    std::string then;   // what the host does once its record is written
    bool ends_itself;  // within the limit, after its input ended
  };
  const Case cases[] = {
      {"ends a moment after its input", "cat > /dev/null; sleep 0.3; touch " + marker.string(), true},
      {"ignores the end of its input", "exec sleep 60", false},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(marker, ec);
    auto l = link(script_host(write_fresh_record() + "; " + c.then));
    ASSERT_TRUE(ensure(l).ok()) << c.name;
    const pid_t pid = l.sidecar->pid();
    const auto began = std::chrono::steady_clock::now();
    stop(l);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_FALSE(l.sidecar) << c.name;
    EXPECT_FALSE(l.lock) << c.name;
    EXPECT_FALSE(l.held) << c.name;
    EXPECT_TRUE(process_gone(pid, 2s)) << c.name;
    EXPECT_EQ(fs::exists(marker), c.ends_itself) << c.name;
    if (c.ends_itself) {
      EXPECT_LT(took, limit) << c.name;
    } else {
      EXPECT_GE(took, limit) << c.name;
      EXPECT_LT(took, limit + test_support::scaled(5s)) << c.name;
    }
  }
}

TEST_F(Sidecar, RefusalsBeforeAnySpawn) {
  const auto marker = dir_ / "spawned";
  const auto program = script_host("touch " + marker.string() + "; cat > /dev/null");
  ::setenv(origin_variable, ("http://127.0.0.1:" + std::to_string(https_)).c_str(), 1);
  auto l = link(program);
  auto r = ensure(l);
  EXPECT_EQ(r.error().message(), text::origin_not_https);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(record().parent_path()));
  ::setenv(origin_variable, origin().c_str(), 1);

  HostLink homeless(program, dir_ / "data/tandry", ".qv_tandry/connection.json", true);
  EXPECT_EQ(ensure(homeless).error().message(), text::no_home);

  // The record's folder and the working folder are private from their creation on, also when a
  // later check refuses the start.
  const auto mode = [](const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; };
  auto missing = link(dir_ / "nowhere" / stem_);
  EXPECT_EQ(ensure(missing).error().message(), text::host_missing);
  EXPECT_FALSE(missing.lock);
  EXPECT_EQ(mode(record().parent_path()), fs::perms::owner_all);
  EXPECT_EQ(mode(dir_ / "data/tandry"), fs::perms::owner_all);
  // A record folder an earlier version left open is closed at the next start, before its checks.
  fs::permissions(record().parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);

  // A host of ours started by hand is neither adopted nor stopped.
  common::process::Command by_hand;
  by_hand.program = host_.string();
  by_hand.args = {"--print-link", "--timeout", "60", "--personal-device"};
  auto running = common::process::spawn(by_hand).value();
  // It counts once the process list names it as a host.
  ASSERT_TRUE(test_support::eventually([&] { return process_name(running.pid()) == stem_; }));
  auto manual = link(host_);
  EXPECT_EQ(ensure(manual).error().message(), text::started_by_hand);
  EXPECT_FALSE(running.try_wait().value());
  EXPECT_FALSE(manual.lock);
  EXPECT_FALSE(manual.sidecar);
  EXPECT_EQ(mode(record().parent_path()), fs::perms::owner_all);
}

TEST(SidecarRules, OriginsArgumentsAndRecords) {
  const char* saved = std::getenv(origin_variable);
  std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  struct Case {
    const char* value;
    std::string base;  // empty: refused
  };
  const Case cases[] = {
      {"https://svc.test:8443", "https://svc.test:8443"}, {"https://svc.test:443/", "https://svc.test"},
      {"https://svc.test", "https://svc.test"},          {"http://svc.test", ""},
      {"https://svc.test/x", ""},                        {"https://svc.test/?q", ""},
      {"https://svc.test/#f", ""},                       {"https://u@svc.test", ""},
  };
  for (const auto& c : cases) {
    ::setenv(origin_variable, c.value, 1);
    auto o = service_origin();
    if (c.base.empty()) {
      ASSERT_FALSE(o.ok()) << c.value;
      EXPECT_EQ(o.error().message(), text::origin_not_https) << c.value;
    } else {
      ASSERT_TRUE(o.ok()) << c.value;
      common::process::Command cmd;
      set_host_env(cmd, *o);
      ASSERT_EQ(cmd.env_set.size(), 3u);
      for (auto& [k, v] : cmd.env_set) EXPECT_EQ(v, c.base) << c.value << " " << k;
    }
  }
  if (keep) ::setenv(origin_variable, keep->c_str(), 1);
  else ::unsetenv(origin_variable);

  EXPECT_EQ(sidecar_args(true), (std::vector<std::string>{"--exit-on-stdin-close", "--personal-device"}));
  EXPECT_EQ(sidecar_args(false), (std::vector<std::string>{"--exit-on-stdin-close"}));
  EXPECT_EQ(print_link_args(true, "app", std::string("Notes")),
            (std::vector<std::string>{"--print-link", "--json", "--timeout", "15", "--mode", "app", "--app", "Notes",
                                      "--personal-device"}));

  auto origin = common::net::Url::parse("https://svc.test").value();
  EXPECT_TRUE(check_link_url("https://svc.test/?q#/r?mode=app", origin).ok());
  EXPECT_EQ(check_link_url("https://svc.test/x#/r", origin).error().message(), text::link_foreign);
  EXPECT_EQ(check_link_url("https://svc.test:8443/", origin).error().message(), text::link_foreign);
  EXPECT_EQ(check_link_url("https://u:p@svc.test/", origin).error().message(), text::link_foreign);
  EXPECT_EQ(check_link_url("not a url", origin).error().message(), text::link_invalid);
  EXPECT_EQ(check_link_url("https://svc.test/#" + std::string(4096 - 18 + 1, 'a'), origin).error().message(),
            text::link_invalid);
  EXPECT_TRUE(check_link_url("https://svc.test/#" + std::string(4096 - 18, 'a'), origin).ok());

  Connection c{"personal_a", "https://svc.test/#/r?x", "https://svc.test/#/r?y", "d", members::Secret("p"),
               "2025-03-04T13:00:00+08:00"};
  EXPECT_TRUE(is_valid(c, origin));
  const auto launch = common::time::parse_rfc3339("2025-03-04T05:00:00Z").value();
  EXPECT_TRUE(is_fresh(c, launch, origin));
  EXPECT_FALSE(is_fresh(c, launch + std::chrono::nanoseconds(1), origin));
  auto empty_device = c;
  empty_device.device.clear();
  EXPECT_FALSE(is_valid(empty_device, origin));
  auto elsewhere = c;
  elsewhere.url = "https://other.test/";
  EXPECT_FALSE(is_valid(elsewhere, origin));

  // Pinning re-encodes the other pairs.
  ::setenv(origin_variable, "https://svc.test", 1);
  EXPECT_EQ(pin_window_link("https://svc.test/#/remote?device=a%20b&mode=app", "w 1").value(),
            "https://svc.test/#/remote?device=a+b&mode=app&window=w+1");
  EXPECT_EQ(pin_window_link("https://svc.test/#/remote", "w").error().message(), text::link_parameters);
  if (keep) ::setenv(origin_variable, keep->c_str(), 1);
  else ::unsetenv(origin_variable);
}

TEST(WindowEntries, FindingTheApplicationsWindow) {
  using stream_apps::Application;
  using stream_apps::ApplicationKind;
  auto app = [](ApplicationKind kind, std::string title, std::string match) {
    Application a;
    a.kind = kind;
    a.title = std::move(title);
    a.match = std::move(match);
    return a;
  };
  std::vector<Window> list = {
      {"window:1:0", 10, "Some NOTES here", "", std::nullopt},
      {"window:2:0", 11, "b", "other", std::nullopt},
      {"window:3:0", 12, "c", "notes.EXE", std::nullopt},
      {"window:4:0", 13, "d", "Bundle Title", std::nullopt},
  };
  EXPECT_EQ(find_window_entry(list, app(ApplicationKind::shortcut, "X", "NOTES.EXE"))->id, "window:3:0");
  EXPECT_EQ(find_window_entry(list, app(ApplicationKind::bundle, "Bundle Title", "notes"))->id, "window:4:0");
  EXPECT_EQ(find_window_entry(list, app(ApplicationKind::shortcut, "Notes", "none"))->id, "window:1:0");
  EXPECT_FALSE(find_window_entry(list, app(ApplicationKind::shortcut, "zzz", "yyy")));
  EXPECT_EQ(normalize_executable_name("A.EXE.exe"), "a");

  auto store = app(ApplicationKind::store, "Calc", "Calc");
  store.path = "Microsoft.Calc_x!App";
  store.window_ids = {"Microsoft.Calc_x!App", "Microsoft.Calc_x!AppL"};
  std::vector<Window> hosted = {{"window:5", 20, "t", "frame", std::nullopt}, {"window:6:0", 21, "t", "frame", std::nullopt}};
  resolve_window_entries(hosted, [](std::uint64_t w, std::uint32_t, const std::string&) {
    return std::optional<std::string>(w == 6 ? "microsoft.calc_x!appl" : "nothing");
  });
  EXPECT_FALSE(hosted[0].app_user_model_id) << "an id without the :0 ending is never read";
  EXPECT_EQ(find_window_entry(hosted, store)->id, "window:6:0");
}

TEST_F(Sidecar, HostWindowListUnderX) {
  if (std::getenv("DISPLAY") == nullptr) ORVELLA_SKIP_UNLESS_REQUIRED("no X display");
  auto windows = test_support::start_service({.argv = {ORVELLA_TEST_WINDOWS, "title=Orvella Sidecar Probe;class=probe.Probe"}});
  auto l = link(host_);
  stream_apps::Application probe;
  probe.kind = stream_apps::ApplicationKind::shortcut;
  probe.title = "Orvella Sidecar Probe";
  probe.match = "x11_test_windows";
  auto found = test_support::run(io_, list_host_windows(l, probe), 70s);
  ASSERT_TRUE(found.ok()) << found.error().chain();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->id, "window:" + windows.first_line() + ":0");
  EXPECT_EQ((*found)->pid, static_cast<std::uint32_t>(windows.pid()));

  const pid_t gone_pid = windows.pid();
  { auto drop = std::move(windows); }
  (void)gone_pid;
  std::optional<Window> after;
  EXPECT_TRUE(test_support::eventually(
      [&] {
        auto again = test_support::run(io_, list_host_windows(l, probe), 70s);
        EXPECT_TRUE(again.ok()) << again.error().chain();
        after = again.ok() ? *again : std::nullopt;
        return !after;
      },
      10s));
  EXPECT_FALSE(after);

  // Oversized and broken lists from a fault host.
  auto too_many = link(script_host(
      "printf '['; i=0; while [ $i -lt 10001 ]; do [ $i -gt 0 ] && printf ','; printf '{\"id\":\"1\",\"pid\":1,\"title\":\"\",\"app_name\":\"a\"}'; i=$((i+1)); done; printf ']'"));
  EXPECT_EQ(test_support::run(io_, list_host_windows(too_many, probe), 70s).error().message(), text::window_list_invalid);
  auto zero_pid = link(script_host("printf '[{\"id\":\"1\",\"pid\":0,\"title\":\"\",\"app_name\":\"a\"}]'"));
  EXPECT_EQ(test_support::run(io_, list_host_windows(zero_pid, probe), 70s).error().message(), text::window_list_invalid);
  // Unnamed windows get their names from the process-name query.
  auto unnamed = link(script_host("printf '[{\"id\":\"window:1:0\",\"pid\":" + std::to_string(::getpid()) +
                                  ",\"title\":\"t\",\"app_name\":\"\"}]'"));
  stream_apps::Application self;
  self.kind = stream_apps::ApplicationKind::shortcut;
  self.match = "bridge_sidecar_tests";
  auto named = test_support::run(io_, list_host_windows(unnamed, self), 70s);
  ASSERT_TRUE(named.ok()) << named.error().chain();
  ASSERT_TRUE(*named);
  EXPECT_EQ((*named)->app_name, "bridge_sidecar_tests");
}

}  // namespace
}  // namespace bridge::tandry
