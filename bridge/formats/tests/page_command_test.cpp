// The reading of a page command's kind: every name to its alternative, which of
// them a viewer may send, and the errors of what does not read.
#include <gtest/gtest.h>

#include <string>

#include "bridge/formats/dom/page_command.hpp"
#include "bridge/formats/session.hpp"
#include "common/json/json.hpp"

namespace bridge {
namespace page_command_cases {
namespace {

namespace j = common::json;
using j::Value;

// "input:3" and the like: the alternative and its kind, or the read error.
std::string read_as(const Value& command) {
  auto read = dom::formats::PageCommand::from_json_value(command);
  if (!read) return "error: " + read.error().message();
  if (read->json() != command) return "not handed on";
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, dom::formats::PageInput>) return "input:" + std::to_string(int(c.kind));
        else if constexpr (std::is_same_v<C, dom::formats::PageControl>) return "control:" + std::to_string(int(c.kind));
        else if constexpr (std::is_same_v<C, dom::formats::PageTab>) return "tab:" + std::to_string(int(c.kind));
        else if constexpr (std::is_same_v<C, dom::formats::PageResize>) return "resize";
        else return "operation";
      },
      static_cast<const dom::formats::PageCommand::variant&>(*read));
}

TEST(PageCommand, NamesReadAsTheirAlternative) {
  using dom::formats::ControlKind;
  using dom::formats::InputKind;
  using dom::formats::TabKind;
  auto input = [](InputKind k) { return "input:" + std::to_string(int(k)); };
  auto control = [](ControlKind k) { return "control:" + std::to_string(int(k)); };
  auto tab = [](TabKind k) { return "tab:" + std::to_string(int(k)); };
  struct Case {
    const char* type;
    std::string read;
    bool viewer;  // a viewer may send it into an opened application
  };
  const Case cases[] = {
      {"key", input(InputKind::key), true},
      {"text", input(InputKind::text), true},
      {"click", input(InputKind::click), true},
      {"hover", input(InputKind::hover), true},
      {"scroll", input(InputKind::scroll), true},
      {"selection", input(InputKind::selection), true},
      {"contextmenu", input(InputKind::contextmenu), true},
      {"file-upload", control(ControlKind::file_upload), true},
      {"native-menu", control(ControlKind::native_menu), true},
      {"canvas-video", control(ControlKind::canvas_video), true},
      {"respond-dialog", control(ControlKind::respond_dialog), true},
      {"directory-picker", control(ControlKind::directory_picker), true},
      {"sync", tab(TabKind::sync), true},
      {"select", tab(TabKind::select), true},
      {"open", tab(TabKind::open), false},
      {"resize-window", "resize", true},
      {"operation", "operation", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Only the name is read here: the members are the carrying stage's to read.
    const Value command{{"type", c.type}, {"stream", 7}};
    EXPECT_EQ(read_as(command), c.read);
    auto read = dom::formats::PageCommand::from_json_value(command);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(session::formats::is_page_message(*read), c.viewer);
    auto moved = dom::formats::PageCommand::from_json_value(Value(command));
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(*moved, *read) << "the moving read reads alike";
    EXPECT_EQ(std::move(*moved).into_json(), command);
    const auto* as_input = std::get_if<dom::formats::PageInput>(&*read);
    EXPECT_EQ(dom::formats::input_kind(command), as_input ? std::optional(as_input->kind) : std::nullopt);
  }
}

TEST(PageCommand, WhatNamesNoPageCommandDoesNotRead) {
  const struct {
    const char* input;
    std::string read;
  } cases[] = {
      {R"({"type":"Key"})", "error: unknown variant `Key`, expected one of `open`, `sync`, `select`"},
      {R"({"type":"application-input"})",
       "error: unknown variant `application-input`, expected one of `open`, `sync`, `select`"},
      {R"({"type":1})", "error: invalid type: integer `1`, expected variant identifier"},
      {R"({"kind":"key"})", "error: missing field `type`"},
      {R"([])", "error: missing field `type`"},
      {R"("key")", R"(error: invalid type: string "key", expected internally tagged enum Command)"},
  };
  for (const auto& c : cases) {
    auto value = j::parse_json_value(c.input);
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(read_as(*value), c.read) << c.input;
    EXPECT_EQ(dom::formats::input_kind(*value), std::nullopt) << c.input;
  }
}

}  // namespace
}  // namespace page_command_cases
}  // namespace bridge
