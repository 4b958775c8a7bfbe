#include <gtest/gtest.h>

#include "platform/text_sync.hpp"

namespace tandry_platform {
namespace {

TEST(TextSyncUnit, TerminalNames) {
  const std::pair<const char*, bool> cases[] = {
      {"gnome-terminal-server", true}, {"ConsoleWindowClass", true}, {"CASCADIA_HOSTING_WINDOW_CLASS", true},
      {"WindowsTerminal", true},       {"mintty", true},             {"Alacritty", true},
      {"org.wezfurlong.wezterm", true}, {"kitty", true},             {"cmd.exe", true},
      {"PowerShell", true},            {"xTERMx", true},             {"command", false},
      {"Text editor", false},          {"", false},
  };
  for (const auto& [name, terminal] : cases) EXPECT_EQ(is_terminal_name(name), terminal) << name;
}

// `bytes` bytes ending in a line feed.
std::string lines_of(std::size_t bytes) {
  std::string s(bytes, 'a');
  s.back() = '\n';
  return s;
}

TEST(TextSyncUnit, MultiLineAndAppendOnly) {
  const struct {
    std::string text;
    bool multi, append;
  } cases[] = {
      {"one line", false, false},
      {std::string(3000, 'a'), false, false},
      {"a\nb", true, false},
      {"a\rb", true, false},
      {lines_of(1024), true, false},
      {lines_of(1025), true, true},
  };
  for (const auto& c : cases) {
    const auto info = text_sync_info(c.text);
    EXPECT_EQ(info.is_multi_line, c.multi) << c.text.size();
    EXPECT_EQ(info.append_only, c.append) << c.text.size();
    EXPECT_FALSE(info.is_password);
  }
  EXPECT_EQ(text_sync_info("", true), (TextSyncInfo{"", true, false, false}));
}

}  // namespace
}  // namespace tandry_platform
