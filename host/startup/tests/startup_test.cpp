#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "host/startup/banner.hpp"
#include "host/startup/cli.hpp"
#include "host/startup/config.hpp"
#include "host/startup/host_stop.hpp"
#include "host/startup/identity.hpp"
#include "common/core/log.hpp"
#include "host/startup/main_routine.hpp"
#include "host/startup/print_link.hpp"
#include "host/startup/stdin_watchdog.hpp"
#include "host/startup/window_list.hpp"
#include "tests/support/child_service.hpp"
#include "tests/support/run.hpp"
#include "tests/support/scratch_dir.hpp"

namespace {

// ---- stdin watchdog ----

TEST(HostStartupWatchdog, ReleasesHeldInputBeforeTheExit) {
  EXPECT_EXIT(
      {
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        startup::watch_stdin([] { std::fputs("held input released\n", stderr); });
      },
      testing::ExitedWithCode(0), "held input released");
}

TEST(HostStartupWatchdog, ItsOwnerStopsAndJoinsItAndAnEndedInputEndsTheProcess) {
  EXPECT_EXIT(
      {
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(2);
        ::dup2(fds[0], 0);
        {
          // Input still open: dropping the watchdog stops its thread and the process goes on.
          auto watchdog = startup::StdinWatchdog::start([] { std::fputs("released too early\n", stderr); });
          if (!watchdog.ok()) ::_exit(2);
        }
        std::fputs("stopped by its owner\n", stderr);
        auto watchdog = startup::StdinWatchdog::start([] { std::fputs("held input released\n", stderr); });
        if (!watchdog.ok()) ::_exit(2);
        ::close(fds[1]);
        // The watchdog ends the process with status 0; this is only the limit.
        ::poll(nullptr, 0, 20000);
        ::_exit(5);
      },
      testing::ExitedWithCode(0), "stopped by its owner\nheld input released");
}

// ---- the host's stop ----

using namespace std::chrono_literals;

void say(const char* line) {
  std::fputs(line, stderr);
  std::fputs("\n", stderr);
}

// Arms `stop` with a release that says so, and lets the sessions be asked to close (which says
// so and writes a byte to `asked`, when given).
void arm_with_sessions(startup::HostStop& stop, int asked = -1) {
  stop.arm([] { say("released"); });
  if (!stop.begin_sessions([asked] {
        say("asked to close the sessions");
        if (asked >= 0) (void)!::write(asked, "x", 1);
      }))
    ::_exit(3);
}

TEST(HostStartupStop, ReleasesTheInputClosesTheSessionsReleasesAgainAndExitsWithStatus0) {
  // Outside host mode nothing stops; with no signalling side the stop ends at once.
  EXPECT_EXIT(
      {
        startup::HostStop stop(200ms);
        if (stop.request("test") == startup::HostStop::Begun::refused) say("refused before host mode");
        stop.arm([] { say("released"); });
        (void)stop.request("test");
        ::_exit(5);
      },
      testing::ExitedWithCode(0), "refused before host mode\nreleased\n$");
  // The signalling side closes its sessions and finishes the stop before its deadline; a second
  // request during it is refused.
  EXPECT_EXIT(
      {
        startup::HostStop stop(20s);
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(2);
        arm_with_sessions(stop, fds[1]);
        std::thread signalling([&] {
          char byte;
          if (::read(fds[0], &byte, 1) != 1) ::_exit(2);
          if (stop.request("again") == startup::HostStop::Begun::refused) say("second request refused");
          if (stop.begin_sessions([] {})) ::_exit(4);
          say("sessions closed");
          stop.finish();
        });
        stop.request_and_finish("test");  // waits for the deadline, 20 s: finished before
      },
      testing::ExitedWithCode(0), "released\nasked to close the sessions\nsecond request refused\nsessions closed\nreleased\n$");
  // Sessions that never close: the stop ends at its deadline all the same.
  EXPECT_EXIT(
      {
        startup::HostStop stop(200ms);
        arm_with_sessions(stop);
        stop.request_and_finish("test");
      },
      testing::ExitedWithCode(0), "released\nasked to close the sessions\nreleased\n$");
}

TEST(HostStartupStop, TheFirstSignalInHostModeStopsItAndAnyOtherEndsTheProcessAtOnce) {
  // SIGTERM or SIGINT to the process, as a service manager or a terminal sends it, with the
  // sessions never closing: status 0 at the deadline.
  for (const int signal : {SIGTERM, SIGINT}) {
    EXPECT_EXIT(
        {
          startup::block_stop_signals();
          startup::HostStop stop(300ms);
          arm_with_sessions(stop);
          auto signals = startup::StopSignals::start(stop);
          if (!signals.ok()) ::_exit(2);
          ::kill(::getpid(), signal);
          ::poll(nullptr, 0, 20000);
          ::_exit(5);
        },
        testing::ExitedWithCode(0), "released\nasked to close the sessions\nreleased\n$")
        << signal;
  }
  // A second signal during the stop.
  EXPECT_EXIT(
      {
        startup::block_stop_signals();
        startup::HostStop stop(20s);
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(2);
        arm_with_sessions(stop, fds[1]);
        auto signals = startup::StopSignals::start(stop);
        if (!signals.ok()) ::_exit(2);
        ::kill(::getpid(), SIGTERM);
        char byte;
        if (::read(fds[0], &byte, 1) != 1) ::_exit(2);
        ::kill(::getpid(), SIGINT);
        ::poll(nullptr, 0, 20000);
        ::_exit(5);
      },
      testing::KilledBySignal(SIGINT), "asked to close the sessions");
  // A signal before host mode (start-up, the one-shot modes): its default action.
  EXPECT_EXIT(
      {
        startup::block_stop_signals();
        startup::HostStop stop(20s);
        auto signals = startup::StopSignals::start(stop);
        if (!signals.ok()) ::_exit(2);
        ::kill(::getpid(), SIGTERM);
        ::poll(nullptr, 0, 20000);
        ::_exit(5);
      },
      testing::KilledBySignal(SIGTERM), "");
}

TEST(HostStartupStop, DisarmedItLetsGoOfWhatItWasArmedWithAndRefusesAStop) {
  startup::HostStop stop(20s);
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watched = held;
  stop.arm([held] {});
  EXPECT_TRUE(stop.begin_sessions([held = std::move(held)] {}));
  stop.disarm();
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(stop.request("after the run"), startup::HostStop::Begun::refused);
  EXPECT_FALSE(stop.stopping());
}

TEST(HostStartupStop, ADisarmDuringAStopLeavesTheEndToTheStop) {
  // The run returns while a stop is closing the sessions: the stop still ends the process, with
  // status 0 after its second release, and the disarm never returns.
  EXPECT_EXIT(
      {
        startup::HostStop stop(300ms);
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(2);
        arm_with_sessions(stop, fds[1]);
        std::thread stopping([&] { stop.request_and_finish("test"); });
        char byte;
        if (::read(fds[0], &byte, 1) != 1) ::_exit(2);
        stop.disarm();
        say("disarm returned");
        ::_exit(5);
      },
      testing::ExitedWithCode(0), "released\nasked to close the sessions\nreleased\n$");
}

// ---- the main routine ----

// A signalling side that keeps a weak hold of the platform it is handed and fails at once.
boost::asio::awaitable<common::Result<void>> fail_holding(std::weak_ptr<tandry_platform::HostPlatform>* seen,
                                                          std::shared_ptr<tandry_platform::HostPlatform> platform) {
  *seen = platform;
  if (!platform) co_return common::fail("no platform");
  co_return common::fail("signalling failed");
}

TEST(HostStartupRun, ThePlatformEndsWithTheRunBeforeThePoolItWasHanded) {
  auto service = test_support::start_service({.argv = {"node", ORVELLA_SOURCE_DIR "/tests/service/server.mjs"}});
  const auto port = service.port("http");
  ASSERT_TRUE(port);
  test_support::ScratchDir home("host-run");
  std::filesystem::create_directories(home.path());
  const auto config = home.path() / "host.toml";
  std::ofstream(config) << "[signaling]\napi_base_url = \"http://127.0.0.1:" << *port << "\"\n";
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : {"HOME", "USER"}) {
    const char* v = std::getenv(name);
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("USER", "alice", 1);

  auto parsed = cli::parse_arguments({"-c", config.string(), "--personal-device"});
  ASSERT_TRUE(parsed.args);
  std::weak_ptr<tandry_platform::HostPlatform> seen;
  bool handed = false;
  startup::SignalingRunner signaling = [&seen, &handed](const config::HostConfig&, std::string, std::string,
                                               std::shared_ptr<tandry_platform::HostPlatform> platform,
                                               common::async::WatchReceiver<bool>) {
    handed = true;
    return fail_holding(&seen, std::move(platform));
  };
  startup::HostStop stop(20s);
  boost::asio::io_context io;
  auto ended = test_support::run(io, startup::run(std::move(*parsed.args), signaling, stop), 60s);
  for (auto& [name, value] : saved) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message(), "signalling failed");
  // It was handed the platform, which is gone once the run has returned: nothing of it is left
  // for the static destructors, after its pool.
  ASSERT_TRUE(handed) << "the signalling side was never run";
  ASSERT_TRUE(seen.expired()) << "the platform outlives the run";
  EXPECT_EQ(stop.request("after the run"), startup::HostStop::Begun::refused);
}

// ---- command line ----

TEST(HostStartupCli, ValuesAndDefaults) {
  auto none = cli::parse_arguments({});
  ASSERT_TRUE(none.args);
  EXPECT_EQ(none.args->config, "config/host.toml");
  EXPECT_EQ(none.args->timeout, 15u);
  EXPECT_FALSE(none.args->mode);

  auto all = cli::parse_arguments({"-c", "a.toml", "--timeout=0", "--mode=", "--app", " Notepad ", "--user",
                                   "bob", "--output", "out/x.json", "--json", "--exit-on-stdin-close",
                                   "--personal-device", "--reset-credentials", "--print-link"});
  ASSERT_TRUE(all.args) << all.err;
  EXPECT_EQ(all.args->config, "a.toml");
  EXPECT_EQ(all.args->timeout, 0u);
  EXPECT_EQ(all.args->mode, "");
  EXPECT_EQ(all.args->app, " Notepad ");
  EXPECT_EQ(all.args->output, std::filesystem::path("out/x.json"));
  EXPECT_TRUE(all.args->json && all.args->exit_on_stdin_close && all.args->personal_device &&
              all.args->reset_credentials && all.args->print_link);
  EXPECT_EQ(cli::parse_arguments({"--config=b.toml"}).args->config, "b.toml");
  EXPECT_EQ(cli::parse_arguments({"--timeout", "18446744073709551615"}).args->timeout, UINT64_MAX);
}

TEST(HostStartupCli, Refusals) {
  struct Case {
    std::vector<std::string> argv;
    std::string first_line;
  };
  const Case cases[] = {
      {{"--bogus"}, "error: unexpected argument '--bogus' found"},
      {{"stray"}, "error: unexpected argument 'stray' found"},
      {{"--config"}, "error: a value is required for '--config <CONFIG>' but none was supplied"},
      {{"--timeout", "-1"}, "error: a value is required for '--timeout <TIMEOUT>' but none was supplied"},
      {{"--timeout=-1"}, "error: invalid value '-1' for '--timeout <TIMEOUT>': invalid digit found in string"},
      {{"--timeout", "abc"}, "error: invalid value 'abc' for '--timeout <TIMEOUT>': invalid digit found in string"},
      {{"--timeout="}, "error: invalid value '' for '--timeout <TIMEOUT>': cannot parse integer from empty string"},
      {{"--timeout", "18446744073709551616"},
       "error: invalid value '18446744073709551616' for '--timeout <TIMEOUT>': number too large to fit in target type"},
      {{"--json", "--json"}, "error: the argument '--json' cannot be used multiple times"},
      {{"--accessibility-status", "--list-apps"},
       "error: the argument '--accessibility-status' cannot be used with '--list-apps'"},
      {{"--print-link", "--request-accessibility"},
       "error: the argument '--request-accessibility' cannot be used with '--print-link'"},
      {{"--user", "\xff"}, "error: invalid UTF-8 was detected in one or more arguments"},
  };
  for (const auto& c : cases) {
    auto r = cli::parse_arguments(c.argv);
    EXPECT_FALSE(r.args) << c.first_line;
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.first_line + "\n\nUsage: tandry-host [OPTIONS]\n\nFor more information, try '--help'.\n");
  }
}

TEST(HostStartupCli, HelpAndVersion) {
  auto v = cli::parse_arguments({"-V"});
  EXPECT_EQ(v.out, "tandry-host 0.4.7\n");
  EXPECT_EQ(v.status, 0);
  auto h = cli::parse_arguments({"--list-apps", "--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("  -c, --config <CONFIG>"), std::string::npos);
  EXPECT_NE(h.out.find("Path to host configuration file (`config/host.toml`) [default: config/host.toml]"),
            std::string::npos);
  EXPECT_NE(h.out.find("Wait timeout in seconds when used with `--print-link` [default: 15]"), std::string::npos);
  EXPECT_NE(h.out.find("      --app <APP>"), std::string::npos);
  EXPECT_EQ(h.out.find("exit-on-stdin-close"), std::string::npos);
  EXPECT_TRUE(cli::parse_arguments({"--exit-on-stdin-close"}).args);
}

// ---- configuration ----

TEST(HostStartupConfig, MappingAndDefaults) {
  const config::HostConfig defaults;
  EXPECT_EQ(*config::HostConfig::from_toml(""), defaults);
  EXPECT_EQ(*config::HostConfig::from_toml("# only a comment\n"), defaults);
  auto partial = config::HostConfig::from_toml(
      "\xEF\xBB\xBF[capture]\ninitial_target = \"primary_screen\"\nunknown = [1, {a = 2}]\n"
      "[other]\nx = 1\n[identity]\nstate_file = \"/s.json\"\nmetadata_timeout_secs = 0\n"
      "image_transfer = { enabled = false }\n");
  ASSERT_TRUE(partial.ok()) << partial.error().message();
  EXPECT_EQ(partial->capture.initial_target, "primary_screen");
  EXPECT_EQ(partial->capture.default_quality, "balanced");
  EXPECT_EQ(partial->capture.activity_lease_ttl_ms, 30000u);
  EXPECT_EQ(partial->identity.state_file, "/s.json");
  EXPECT_EQ(partial->identity.metadata_timeout_secs, 0u);
  EXPECT_TRUE(partial->image_transfer.enabled);  // that line sat inside [identity]
  auto dotted = config::HostConfig::from_toml("signaling.api_base_url = \" http://x \"\nimage_transfer.enabled = false\n");
  ASSERT_TRUE(dotted.ok());
  EXPECT_EQ(dotted->signaling.api_base_url, " http://x ");
  EXPECT_FALSE(dotted->image_transfer.enabled);
}

TEST(HostStartupConfig, Errors) {
  struct Case {
    const char* text;
    const char* first_line;
    const char* reason;
  };
  const Case cases[] = {
      {"[capture]\nactivity_lease_ttl_ms = -5\n", "TOML parse error at line 2, column 25",
       "invalid value: integer `-5`, expected u64"},
      {"[capture]\nactivity_lease_ttl_ms = 1.5\n", "TOML parse error at line 2, column 25", "invalid type: floating point"},
      {"[identity]\nmetadata_timeout_secs = \"5\"\n", "TOML parse error at line 2, column 25",
       "invalid type: string \"5\", expected u64"},
      {"[image_transfer]\nenabled = \"yes\"\n", "TOML parse error at line 2, column 11",
       "invalid type: string \"yes\", expected a boolean"},
      {"signaling = \"x\"\n", "TOML parse error at line 1, column 13", "expected struct SignalingSection"},
      {"[capture]\na = 1\na = 2\n", "TOML parse error at line 3, column 5", "cannot redefine"},
  };
  for (const auto& c : cases) {
    auto r = config::HostConfig::from_toml(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    const std::string& m = r.error().message();
    EXPECT_EQ(m.substr(0, m.find('\n')), c.first_line) << m;
    EXPECT_NE(m.find(c.reason), std::string::npos) << m;
  }
}

TEST(HostStartupConfig, LoadingAndOverrides) {
  const auto dir = std::filesystem::temp_directory_path() / ("cfg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("QV_TANDRY_API_BASE_URL", " http://127.0.0.1:9 ", 1);
  ::setenv("QV_TANDRY_WS_BASE_URL", "   ", 1);
  ::unsetenv("QV_TANDRY_WEB_INVITE_BASE_URL");
  auto missing = config::HostConfig::load(dir / "nope.toml");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->signaling.api_base_url, " http://127.0.0.1:9 ");
  EXPECT_EQ(missing->signaling.ws_base_url, config::kBuiltinServiceBase);
  EXPECT_EQ(missing->signaling.web_invite_base_url, config::kBuiltinServiceBase);
  ::unsetenv("QV_TANDRY_API_BASE_URL");
  ::unsetenv("QV_TANDRY_WS_BASE_URL");
  auto folder = config::HostConfig::load(dir);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(), "Is a directory (os error 21)");
  {
    std::FILE* f = std::fopen((dir / "bad.toml").c_str(), "wb");
    std::fputs("[capture]\ninitial_target = \"\xff\"\n", f);
    std::fclose(f);
  }
  EXPECT_EQ(config::HostConfig::load(dir / "bad.toml").error().message(), "stream did not contain valid UTF-8");
  std::filesystem::remove_all(dir);

  ::setenv("HOME", "/home/tester", 1);
  EXPECT_EQ(config::expand_home("~/.qv_tandry/a.json"), "/home/tester/.qv_tandry/a.json");
  EXPECT_EQ(config::expand_home("~\\x"), "/home/tester/x");
  EXPECT_EQ(config::expand_home("~"), "~");
  EXPECT_EQ(config::expand_home("~bob/x"), "~bob/x");
  EXPECT_EQ(config::expand_home("/abs/~/x"), "/abs/~/x");
}

// ---- identity ----

TEST(HostStartupIdentity, Normalisation) {
  const std::pair<std::string, std::string> cases[] = {
      {"CORP\\alice", "alice"}, {"Zoë Smith", "Zo__Smith"}, {" /home/ bob ", "bob"}, {"...", ""}, {"/", ""},
      {std::string(100, 'a'), std::string(64, 'a')}, {std::string(63, 'b') + "-x", std::string(63, 'b')},
      {"__a.b__", "a.b"}, {"名前x", "x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(identity::normalize_os_user(in), out) << in;
  EXPECT_EQ(identity::personal_identity(std::string("CORP\\alice")), "personal_alice");
  EXPECT_EQ(identity::personal_identity(std::string("  ")), "");
  EXPECT_EQ(identity::personal_identity(std::nullopt), "");
  EXPECT_EQ(identity::cloud_identity(" i-abc ", std::string("bob")), "i-abc_bob");
  EXPECT_EQ(identity::cloud_identity("i-abc", std::string("...")), "i-abc");
  EXPECT_EQ(identity::cloud_identity("  ", std::string("bob")), "");
  EXPECT_EQ(identity::identity_key(false, false, "i-abc", std::string("bob")), "");
  EXPECT_EQ(identity::identity_key(true, true, "i-abc", std::string("bob")), "personal_bob");
}

TEST(HostStartupIdentity, UserNamesAndChanges) {
  for (const char* ok : {"alice", "a.b-c_d", "9lives"}) EXPECT_TRUE(identity::is_valid_user_name(ok)) << ok;
  for (const std::string& bad : {std::string(), std::string(".alice"), std::string("-x"), std::string("a b"),
                                std::string("zoë"), std::string(129, 'a')})
    EXPECT_FALSE(identity::is_valid_user_name(bad)) << bad;
  EXPECT_TRUE(identity::is_valid_user_name(std::string(128, 'a')));
  EXPECT_FALSE(identity::identity_changed("i-1_bob", "  i-1_bob "));
  EXPECT_TRUE(identity::identity_changed("i-1_bob", "i-2_bob"));
  EXPECT_FALSE(identity::identity_changed("anything", " "));
  EXPECT_TRUE(identity::identity_changed("", "i-1"));
}

// ---- link printing ----

TEST(HostStartupLinks, ModeTable) {
  using links::LinkMode;
  using O = std::optional<std::string>;
  struct Case {
    O mode, app;
    std::optional<LinkMode> result;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, LinkMode::none(), ""},
      {O("SCREEN"), std::nullopt, LinkMode::screen(), ""},
      {O(" screen "), O("  "), LinkMode::screen(), ""},
      {std::nullopt, O(" Notepad "), LinkMode::app_named("Notepad"), ""},
      {O("App"), O("code"), LinkMode::app_named("code"), ""},
      {O(" "), O("code"), LinkMode::app_named("code"), ""},
      {O("screen"), O("code"), std::nullopt, "--app cannot be combined with --mode screen (expected --mode app)"},
      {O("app"), std::nullopt, std::nullopt, "--mode app requires --app <application_keyword>"},
      {O(" window "), std::nullopt, std::nullopt, "Invalid --mode value: window (expected 'screen' or 'app')"},
      {std::nullopt, O("  "), std::nullopt, "--app value cannot be empty"},
      {O(""), O(""), std::nullopt, "--app value cannot be empty"},
  };
  for (const auto& c : cases) {
    auto r = startup::resolve_link_mode(c.mode, c.app);
    if (c.result) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, *c.result);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(HostStartupLinks, Adaptation) {
  host_files::ConnectionRecord r;
  r.device = "dev";
  r.password = "pw";
  r.url = "https://web.test/base/#/remote?connect=1&device=dev&password=pw";
  auto a = r;
  startup::apply_link_mode(a, "https://fallback.test", links::LinkMode::none());
  EXPECT_EQ(a.url, r.url);
  EXPECT_EQ(a.screen_url, links::invite_link("https://web.test/base", "dev", "pw", links::LinkMode::screen()));
  auto b = r;
  b.screen_url = "";
  startup::apply_link_mode(b, "https://fallback.test", links::LinkMode::app_named("code"));
  EXPECT_EQ(b.screen_url, "");
  EXPECT_EQ(b.url, links::invite_link("https://web.test/base", "dev", "pw", links::LinkMode::app_named("code")));
  auto c = r;
  c.url = "/#/remote?x";
  startup::apply_link_mode(c, "https://fallback.test", links::LinkMode::screen());
  EXPECT_EQ(c.url, links::invite_link("https://fallback.test", "dev", "pw", links::LinkMode::screen()));
  auto d = r;
  d.url = "https://whole.test/page";
  startup::apply_link_mode(d, "https://fallback.test", links::LinkMode::screen());
  EXPECT_EQ(d.url, links::invite_link("https://whole.test/page", "dev", "pw", links::LinkMode::screen()));
}

TEST(HostStartupLinks, OsUser) {
  ::setenv("USERNAME", "carol", 1);
  ::setenv("USER", "dave", 1);
  EXPECT_EQ(startup::current_os_user(), "carol");
  ::setenv("USERNAME", "  ", 1);
  EXPECT_EQ(startup::current_os_user(), std::nullopt);
  ::unsetenv("USERNAME");
  EXPECT_EQ(startup::current_os_user(), "dave");
  ::unsetenv("USER");
  EXPECT_EQ(startup::current_os_user(), std::nullopt);
}

// ---- window table, banner ----

TEST(HostStartupOutput, WindowTable) {
  std::vector<host_files::AppWindowListEntry> e(3);
  e[0] = {"window:42:0", 42, 1234u, "editor", "Doc — 1", host_files::WindowBounds{0, 0, 1280, 720}};
  e[1] = {"window:7:0", 7, std::nullopt, "   ", "", std::nullopt};
  e[2] = {"window:8:0", 8, 9u, "a-thirty-character-application", "T", host_files::WindowBounds{1, 2, 3, 4}};
  EXPECT_EQ(startup::window_table(e),
            "INDEX  PID      HWND         SIZE         APP                      TITLE\n"
            "1      1234     42           1280x720     editor                   Doc — 1\n"
            "2      -        7            -            -                        \n"
            "3      9        8            3x4          a-thirty-character-application T");
}

TEST(HostStartupOutput, BannerLines) {
  host_files::ConnectionRecord r;
  r.device = "dev-1";
  r.password = "pw";
  r.url = "https://web.test/#/remote?connect=1&device=dev-1&password=pw";
  const std::string with = startup::banner(r);
  EXPECT_EQ(with.find("Instance ID"), std::string::npos);
  EXPECT_EQ(with.find("Screen URL"), std::string::npos);
  r.instance_id = "i-1_bob";
  r.screen_url = r.url + "&mode=screen";
  const std::string text = startup::banner(r);
  std::vector<std::string> lines;
  for (std::size_t p = 0; p < text.size();) {
    auto nl = text.find('\n', p);
    lines.push_back(text.substr(p, nl - p));
    p = nl + 1;
  }
  ASSERT_GT(lines.size(), 12u);
  EXPECT_EQ(lines[0], std::string(64, '='));
  EXPECT_EQ(lines[1].substr(0, 2), "  ");
  EXPECT_EQ(lines[2], std::string(64, '='));
  EXPECT_EQ(lines[3], "  Device Code : dev-1");
  EXPECT_EQ(lines[4], "  Password    : pw");
  EXPECT_EQ(lines[5], "  Instance ID : i-1_bob");
  EXPECT_EQ(lines[6], "  Invite URL  : " + r.url);
  EXPECT_EQ(lines[7], "  Screen URL  : " + *r.screen_url);
  EXPECT_EQ(lines[8], std::string(64, '-'));
  EXPECT_EQ(lines.back(), std::string(64, '-'));
  // The QR code: n + 8 columns, two quiet rows of full blocks on top, upper halves at the bottom.
  const std::string qr = *startup::qr_blocks(r.url);
  std::vector<std::string> rows;
  for (std::size_t p = 0; p <= qr.size();) {
    auto nl = qr.find('\n', p);
    if (nl == std::string::npos) nl = qr.size();
    rows.push_back(qr.substr(p, nl - p));
    p = nl + 1;
  }
  const std::size_t width = rows[0].size() / 3;  // every block character is 3 bytes
  EXPECT_EQ(width % 4, 1u);                        // 21 + 4k + 8
  EXPECT_EQ(rows.size(), (width + 1) / 2);
  std::string full, upper;
  for (std::size_t i = 0; i < width; ++i) full += "█", upper += "▀";
  EXPECT_EQ(rows[0], full);
  EXPECT_EQ(rows[1], full);
  EXPECT_EQ(rows.back(), upper);
  EXPECT_FALSE(startup::qr_blocks(std::string(3000, 'x')).has_value());
  const std::string cut = startup::banner({"", "d", "p", std::string(3000, 'x'), std::nullopt, ""});
  EXPECT_EQ(cut.substr(cut.size() - 65), std::string(64, '-') + "\n");
  EXPECT_EQ(cut.find("█"), std::string::npos);
}

TEST(HostStartupLog, Filter) {
  auto def = common::log::Filter::parse(startup::default_log_filter());
  ASSERT_TRUE(def);
  EXPECT_TRUE(def->enabled("tandry_host", common::log::Level::Info));
  EXPECT_TRUE(def->enabled("tandry_host::identity", common::log::Level::Warn));
  EXPECT_FALSE(def->enabled("tandry_host", common::log::Level::Debug));
  EXPECT_FALSE(def->enabled("tandry_platform", common::log::Level::Error));
  EXPECT_FALSE(def->enabled("tandry_hostile", common::log::Level::Error));
  auto f = common::log::Filter::parse("warn, tandry_host::identity=debug");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled("tandry_host::identity", common::log::Level::Debug));
  EXPECT_FALSE(f->enabled("tandry_host", common::log::Level::Info));
  EXPECT_TRUE(f->enabled("anything", common::log::Level::Warn));
  EXPECT_FALSE(common::log::Filter::parse("tandry_host=loud"));
  EXPECT_FALSE(common::log::Filter::parse("a b"));
}

}  // namespace
