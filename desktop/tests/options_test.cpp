#include "desktop/runtime/options.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using desktop::Options;
using desktop::ParseExit;

struct Row {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  // Expected: the options, or the exit status.
  std::optional<std::string> data_dir;
  std::optional<std::string> server;
  bool autostart = false;
  int exit = -1;
};

std::variant<Options, ParseExit> parse(const Row& row) {
  std::vector<std::string> args{"/usr/bin/orvella-bridge-desktop"};
  args.insert(args.end(), row.args.begin(), row.args.end());
  return desktop::parse_options(args, [&](const char* name) -> std::optional<std::string> {
    auto it = row.env.find(name);
    if (it == row.env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(DesktopOptions, CommandLineAndEnvironment) {
  const Row rows[] = {
      {{}, {}, {}, {}, false},
      {{"--data-dir", "/d", "--server", "https://a"}, {}, "/d", "https://a", false},
      {{"--data-dir=/d", "--server=https://a", "--autostart"}, {}, "/d", "https://a", true},
      {{}, {{"DATA_DIR", "/e"}, {"SERVER", "https://e"}, {"AUTOSTART", "true"}}, "/e", "https://e", true},
      {{"--server", "https://cli"}, {{"SERVER", "https://env"}}, {}, "https://cli", false},
      {{}, {{"AUTOSTART", "false"}}, {}, {}, false},
      {{"--autostart"}, {{"AUTOSTART", "false"}}, {}, {}, true},
      {{}, {{"AUTOSTART", "1"}}, {}, {}, false, 2},
      {{}, {{"AUTOSTART", "TRUE"}}, {}, {}, false, 2},
      {{"--data-dir", "/a", "--data-dir", "/b"}, {}, {}, {}, false, 2},
      {{"--server"}, {}, {}, {}, false, 2},
      {{"--autostart=true"}, {}, {}, {}, false, 2},
      {{"--bogus"}, {}, {}, {}, false, 2},
      {{"extra"}, {}, {}, {}, false, 2},
      {{"-s", "x"}, {}, {}, {}, false, 2},
      {{"--help"}, {}, {}, {}, false, 0},
      {{"--version"}, {}, {}, {}, false, 0},
  };
  for (const auto& row : rows) {
    std::string shown;
    for (const auto& a : row.args) shown += a + " ";
    SCOPED_TRACE(shown);
    auto r = parse(row);
    if (row.exit >= 0) {
      ASSERT_TRUE(std::holds_alternative<ParseExit>(r));
      const auto& e = std::get<ParseExit>(r);
      EXPECT_EQ(e.status, row.exit);
      EXPECT_EQ(e.to_stderr, row.exit == 2);
      if (row.exit == 2) {
        EXPECT_NE(e.text.find("Usage: orvella-bridge-desktop [OPTIONS]"), std::string::npos);
      }
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Options>(r)) << std::get<ParseExit>(r).text;
    const auto& o = std::get<Options>(r);
    EXPECT_EQ(o.data_dir ? std::optional(o.data_dir->string()) : std::nullopt, row.data_dir);
    EXPECT_EQ(o.server, row.server);
    EXPECT_EQ(o.autostart, row.autostart);
  }
}

TEST(DesktopOptions, HelpAndVersionTexts) {
  auto v = std::get<ParseExit>(parse({{"--version"}}));
  EXPECT_EQ(v.text, "orvella-bridge-desktop 0.1.10\n");
  auto h = std::get<ParseExit>(parse({{"-h"}}));
  EXPECT_EQ(h.text.rfind("Orvella 桌面应用\n", 0), 0u);
}

}  // namespace
