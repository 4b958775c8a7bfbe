// The installation record's refresh against a real Chromium and a helper that
// does not answer.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>

#include "bridge/sources/query_runner.hpp"
#include "bridge/sources/verified_application.hpp"
#include "bridge/sources/windows/window_mapping.hpp"
#include "bridge/sources/windows/window_observer.hpp"
#include "common/async/timer.hpp"
#include "common/core/random.hpp"
#include "tests/support/chromium.hpp"
#include "tests/support/devtools_peer.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/require.hpp"
#include "tests/support/run.hpp"

namespace bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using applications::VerifiedApplication;
using Json = nlohmann::json;

struct Scratch {
  fs::path dir = fs::temp_directory_path() / ("orvella-windows-" + common::random::hex(8));
  Scratch() { fs::create_directories(dir); }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Restores the query settings a test changed.
struct Queries {
  platform::QuerySettings saved = platform::query_settings();
  Queries() { platform::query_settings().helper = ORVELLA_QUERY_HELPER; }
  ~Queries() { platform::query_settings() = saved; }
  // A helper of the test's own: a shell script.
  void script(const fs::path& file, const std::string& body) {
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(file, fs::perms::owner_all);
    platform::query_settings().helper = file;
  }
};

applications::CatalogEntry chromium_entry(std::optional<std::string> profile) {
  return {"chromium", "Chromium", "Chromium.exe", "", {}, {}, "", std::nullopt, std::move(profile)};
}

TEST(VerifyInstallation, RealChromiumSetsAndAKillOverwritesTheProcess) {
  if (!test_support::chromium_installed()) ORVELLA_SKIP_UNLESS_REQUIRED("chromium is not installed");
  Scratch scratch;
  Queries queries;
  boost::asio::io_context io;
  const std::uint16_t port = test_support::free_loopback_port();
  VerifiedApplication record{chromium_entry((scratch.dir / "profile").string()), "", std::nullopt, false};
  std::optional<common::process::Child> browser = test_support::start_chromium(scratch.dir / "profile", port);
  EXPECT_TRUE(test_support::eventually(
      [&] {
        test_support::run(io, applications::verify_installation(record));
        return record.process.has_value();
      },
      20s))
      << record.reason;
  ASSERT_TRUE(record.process);
  EXPECT_EQ(record.process->pid, static_cast<std::uint32_t>(browser->pid()));
  EXPECT_EQ(record.process->port, port);
  EXPECT_EQ(record.process->executable, test_support::kChromium);
  EXPECT_TRUE(record.installed);
  EXPECT_EQ(record.reason, "");

  browser.reset();
  test_support::run(io, applications::verify_installation(record));
  EXPECT_FALSE(record.process);
  EXPECT_TRUE(record.installed);
  EXPECT_EQ(record.reason, "应用已安装，请先在设备上启动并开启本机 CDP 调试接口。");

  // A helper that never answers, under a short limit.
  queries.script(scratch.dir / "hang", "exec sleep 600");
  platform::query_settings().time_limit = 200ms;
  record.process = platform::Process{1, "x", "y", 2, std::nullopt};
  record.installed = true;
  test_support::run(io, applications::verify_installation(record));
  EXPECT_EQ(record, (VerifiedApplication{record.entry, "无法核验本机应用，请重试。", std::nullopt, false}));
}

}  // namespace
}  // namespace bridge
