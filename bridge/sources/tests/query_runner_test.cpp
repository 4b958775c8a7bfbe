// The query runner against small shell programs: output caps, time limits,
// cancellation, the environment, stdin and stderr, and the typed queries'
// reading of replies through a scripted helper.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "bridge/sources/query_runner.hpp"
#include "common/async/timer.hpp"
#include "common/core/random.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/run.hpp"

namespace bridge::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class QueryRunner : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvella-query-" + common::random::hex(8));
    fs::create_directories(dir_);
    saved_ = query_settings();
  }
  void TearDown() override {
    query_settings() = saved_;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  common::Result<std::string> sh(const std::string& script, std::string input = "",
                                 std::size_t limit = query_output_limit) {
    return test_support::run(io_, spawn_without_node_env("/bin/sh", {"-c", script}, std::move(input), limit), 90s);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static pid_t read_pid(const std::string& file) {
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  // Gone, or a zombie left to a parent that is not ours.
  static bool gone(pid_t pid) {
    return test_support::eventually([&] {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text;
      if (!std::getline(stat, text)) return true;
      const auto close = text.rfind(')');
      return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
    });
  }

  void write_helper(const std::string& body) {
    const auto file = dir_ / "helper";
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(file, fs::perms::owner_all);
    query_settings().helper = file;
  }

  boost::asio::io_context io_;
  fs::path dir_;
  QuerySettings saved_;
};

TEST_F(QueryRunner, OutputCapAndFailureTexts) {
  struct Case {
    const char* name;
    std::string script;
    bool ok;
  };
  const Case cases[] = {
      {"exactly the cap", "head -c 1048576 /dev/zero", true},
      {"one byte over", "head -c 1048577 /dev/zero", false},
      {"nothing at all", "true", true},
      {"non-zero exit", "printf x; exit 3", false},
      {"invalid UTF-8", "printf '\\377'", false},
  };
  for (const auto& c : cases) {
    auto r = sh(c.script);
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), query_failed) << c.name;
    }
  }
  auto exact = sh("head -c 1048576 /dev/zero");
  EXPECT_EQ(exact->size(), 1048576u);
}

TEST_F(QueryRunner, OversizedOutputLeavesNoChild) {
  auto r = sh("echo $$ > " + path("pid") + "; head -c 1048577 /dev/zero; sleep 30");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), query_failed);
  EXPECT_TRUE(gone(read_pid(path("pid"))));
}

TEST_F(QueryRunner, HangFailsOnTime) {
  // The default limit is 30 s; a short one shows what happens when it passes.
  EXPECT_EQ(QuerySettings{}.time_limit, 30s);
  query_settings().time_limit = 300ms;
  const auto started = std::chrono::steady_clock::now();
  auto r = sh("echo $$ > " + path("pid") + "; exec sleep 30");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), query_failed);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_TRUE(gone(read_pid(path("pid"))));
}

TEST_F(QueryRunner, CancellingTheCallerKillsChildAndGrandchild) {
  test_support::run(io_, [&]() -> boost::asio::awaitable<void> {
    auto query = spawn_without_node_env("/bin/sh",
                                        {"-c", "sleep 30 & echo $! > " + path("grand") + "; echo $$ > " + path("pid") + "; wait"},
                                        "", query_output_limit);
    auto finished = co_await common::async::with_timeout(500ms, std::move(query));
    EXPECT_FALSE(finished.has_value());
  });
  const pid_t child = read_pid(path("pid")), grandchild = read_pid(path("grand"));
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(gone(child));
  EXPECT_TRUE(gone(grandchild));
}

TEST_F(QueryRunner, EnvironmentStdinStderrAndSession) {
  ::setenv("ELECTRON_RUN_AS_NODE", "1", 1);
  ::setenv("NODE_OPTIONS", "--inspect", 1);
  ::setenv("ORVELLA_QUERY_KEPT", "yes", 1);
  auto env = sh("env");
  ::unsetenv("ELECTRON_RUN_AS_NODE");
  ::unsetenv("NODE_OPTIONS");
  ::unsetenv("ORVELLA_QUERY_KEPT");
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->find("ELECTRON_RUN_AS_NODE="), std::string::npos);
  EXPECT_EQ(env->find("NODE_OPTIONS="), std::string::npos);
  EXPECT_NE(env->find("ORVELLA_QUERY_KEPT=yes"), std::string::npos);

  std::string input = "\xEF\xBB\xBF{\"名前\":\"值\"}\r\n";
  while (input.size() < 300000) input += input;
  auto echoed = test_support::run(io_, spawn_without_node_env("/bin/cat", {}, input, query_output_limit));
  ASSERT_TRUE(echoed.ok());
  EXPECT_EQ(*echoed, input);

  auto noisy = sh("head -c 2097152 /dev/zero >&2; printf done");
  ASSERT_TRUE(noisy.ok());
  EXPECT_EQ(*noisy, "done");

  auto session = sh("echo $$; cut -d' ' -f6 /proc/$$/stat");
  ASSERT_TRUE(session.ok());
  std::istringstream lines(*session);
  std::string pid, sid;
  lines >> pid >> sid;
  EXPECT_EQ(pid, sid);
}

TEST_F(QueryRunner, OnlyAnAbsoluteProgramRuns) {
  // A program planted earlier in the search path must never answer.
  const auto planted = dir_ / "orvella-platform-query";
  std::ofstream(planted) << "#!/bin/sh\ntouch " << path("ran") << "\n";
  fs::permissions(planted, fs::perms::owner_all);
  const std::string saved = std::getenv("PATH");
  ::setenv("PATH", (dir_.string() + ":" + saved).c_str(), 1);
  auto r = test_support::run(io_, spawn_without_node_env("orvella-platform-query", {}, "", query_output_limit));
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(fs::exists(path("ran")));

  auto missing = test_support::run(io_, spawn_without_node_env(dir_ / "missing", {}, "", query_output_limit));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  // The helper is looked up beside the running program, by absolute path.
  query_settings().helper.clear();
  EXPECT_TRUE(helper_program().is_absolute());
  EXPECT_EQ(helper_program().filename(), "orvella-platform-query");
}

TEST_F(QueryRunner, TypedQueriesReadTheirReplies) {
  const Process given{42, "/usr/lib/chromium/chromium", "2025-03-04T05:06:07.1234567Z", 9222, std::nullopt};
  const applications::formats::CatalogEntry entry{"chromium", "Chromium", "chromium", "", {}, {}, "", std::nullopt,
                                         std::nullopt};
  write_helper("cat > " + path("input") + "; printf '%s' \"$ORVELLA_TEST_REPLY\"");
  auto reply = [&](const std::string& text) { ::setenv("ORVELLA_TEST_REPLY", text.c_str(), 1); };

  reply("");
  auto empty = test_support::run(io_, verify_application(entry));
  ASSERT_FALSE(empty.ok());
  EXPECT_NE(empty.error().message(), query_failed);
  std::ifstream sent(path("input"));
  std::string input((std::istreambuf_iterator<char>(sent)), std::istreambuf_iterator<char>());
  EXPECT_EQ(input, entry.serialize());

  reply("\xEF\xBB\xBF\xEF\xBB\xBF{\"installed\":true,\"running\":false,\"reason\":\"r\",\"executable\":null}\r\n");
  auto observed = test_support::run(io_, verify_application(entry));
  ASSERT_TRUE(observed.ok()) << observed.error().chain();
  EXPECT_TRUE(observed->installed);
  EXPECT_EQ(observed->reason, "r");

  struct Case {
    const char* name;
    std::string reply;
    bool same;
  };
  const Case cases[] = {
      {"same record with BOMs and CRLF",
       "\xEF\xBB\xBF\xEF\xBB\xBF{\"pid\":42,\"executable\":\"/usr/lib/chromium/chromium\",\"started\":\"2025-03-04T05:06:"
       "07.1234567Z\",\"port\":9222,\"inspector\":null}\r\n",
       true},
      {"null", "null", false},
      {"start time in other case",
       "{\"pid\":42,\"executable\":\"/usr/lib/chromium/chromium\",\"started\":\"2025-03-04t05:06:07.1234567z\","
       "\"port\":9222}",
       false},
      {"fewer fraction digits",
       "{\"pid\":42,\"executable\":\"/usr/lib/chromium/chromium\",\"started\":\"2025-03-04T05:06:07.123456Z\","
       "\"port\":9222}",
       false},
      {"an inspector appeared",
       "{\"pid\":42,\"executable\":\"/usr/lib/chromium/chromium\",\"started\":\"2025-03-04T05:06:07.1234567Z\","
       "\"port\":9222,\"inspector\":9229}",
       false},
  };
  for (const auto& c : cases) {
    reply(c.reply);
    auto same = test_support::run(io_, query_process(given));
    ASSERT_TRUE(same.ok()) << c.name << ": " << same.error().chain();
    EXPECT_EQ(*same, c.same) << c.name;
  }
  ::unsetenv("ORVELLA_TEST_REPLY");
}

TEST(HostProcessCountScript, TextAroundTheStem) {
  EXPECT_EQ(host_process_count_script("OrvellaHost"),
            "$ErrorActionPreference='Stop';$sid=[Security.Principal.WindowsIdentity]::GetCurrent().User.Value;"
            "$name='OrvellaHost.exe';$found=@(Get-CimInstance Win32_Process | Where-Object { $_.Name -eq $name -and "
            "(Invoke-CimMethod -InputObject $_ -MethodName GetOwnerSid).Sid -eq $sid });[Console]::Write($found.Count)");
}

}  // namespace
}  // namespace bridge::platform
