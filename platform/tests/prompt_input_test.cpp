#include "platform/prompt_input.hpp"

#include <gtest/gtest.h>

namespace tandry_platform {
namespace {

struct PromptCase {
  const char* name;
  const char* document;
  const char* text;
  bool multi_line;
};

void PrintTo(const PromptCase& c, std::ostream* os) { *os << c.name; }

class PromptInputTable : public ::testing::TestWithParam<PromptCase> {};

TEST_P(PromptInputTable, ExtractsTheInputAtTheLastPrompt) {
  const auto& c = GetParam();
  const auto got = extract_prompt_input(c.document);
  EXPECT_EQ(got.text, c.text);
  EXPECT_EQ(got.is_multi_line, c.multi_line);
}

const PromptCase kPromptCases[] = {
    {"posix_prompt", "Last login\nuser@host:~/src$ git status", "git status", false},
    {"posix_prompt_crlf", "old\r\nuser@host:~/src$ make -j3\r\n", "make -j3", false},
    {"posix_prompt_nothing_typed", "user@host:~/src$", "", false},
    {"posix_prompt_nothing_typed_trailing_space", "user@host:~/src$ ", "", false},
    {"root_prompt", "root@box:/etc# ls -la", "ls -la", false},
    {"zsh_percent", "me@mac ~ % brew list", "brew list", false},
    {"powershell", "PS C:\\Users\\me> Get-ChildItem", "Get-ChildItem", false},
    {"command_prompt", "Microsoft Windows\nC:\\Users\\me>dir /w", "dir /w", false},
    {"python", ">>> print(1)", "print(1)", false},
    {"bare_dollar", "$ echo hi", "echo hi", false},
    {"agent_box_two_lines", "\u203a first line\n  second line\n", "first line\nsecond line", true},
    {"agent_box_chevron", "\u276f  npm test", "npm test", false},
    {"placeholder_codex", "\u203a Ask Codex to do anything\n  ? for shortcuts", "", false},
    {"placeholder_claude", "> Ask Claude something", "", false},
    {"placeholder_exact", "\u203a Ask anything", "", false},
    {"placeholder_type_a_command", "> Type a command", "", false},
    {"placeholder_case_matters", "> ask anything", "ask anything", false},
    {"stop_for_shortcuts", "\u203a hello\n  ? for shortcuts", "hello", false},
    {"stop_esc_to_interrupt", "\u203a hello\n  esc to interrupt", "hello", false},
    {"stop_middle_dot", "\u203a hello\n  model \u00b7 50% left", "hello", false},
    {"stop_model_name", "\u203a hello\n  gpt-5 high", "hello", false},
    {"stop_empty_line", "\u203a hello\n\n  more", "hello", false},
    {"stop_not_indented", "\u203a hello\nmore", "hello", false},
    {"continuation_tab_and_dots", "\u203a a\n\tb\n... c", "a\nb\n... c", true},
    {"no_prompt", "just some output\nmore output\n", "", false},
    {"empty_document", "", "", false},
    {"lower_prompt_wins", "user@host:~$ old command\noutput\nuser@host:~$ new command", "new command", false},
    {"double_angle_is_not_a_prompt", ">> not a prompt", "", false},
    {"first_line_kept_as_stripped", "\u203a   spaced  ", "spaced", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, PromptInputTable, ::testing::ValuesIn(kPromptCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PromptLine, RulesByExample) {
  struct {
    const char* line;
    bool prompt;
  } cases[] = {
      {"user@host:~$ ls", true},      // P1
      {"$ ls", true},                 // P6 (a marker at byte 0 is not P1)
      {"a$ ls", false},               // P1 needs "@", ":" or "~" before the marker
      {"user@host:~$", true},         // P2
      {"~$", true},                   // P2 at its shortest
      {"$", false},                   // P2 needs two bytes
      {"PS C:\\>", true},             // P3
      {"PSX", false},
      {"> x", true},                  // P4
      {">> x", false},
      {">>> x", true},
      {"C:\\dir>", true},             // P5
      {"   \u203a x", true},          // leading white space is skipped
      {"plain text", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_prompt_line(c.line), c.prompt) << c.line;
}

TEST(StripPrompt, RulesByExample) {
  struct {
    const char* line;
    const char* rest;
  } cases[] = {
      {"\u203a  hi", "hi"},
      {">>>  x = 1", "x = 1"},
      {"PS C:\\> dir", "dir"},
      {"PS no marker", "PS no marker"},
      {"D:\\work> build", "build"},
      {"user@host:~$ a $ b", "b"},  // the last marker
      {"user@host:~$  two spaces", " two spaces"},
      {"user@host:~$ \t", ""},
      {"# comment", "comment"},
      {"nothing here \r\n", "nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_prompt(c.line), c.rest) << c.line;
}

}  // namespace
}  // namespace tandry_platform
