// A viewer's command for a captured page, read once where it enters: its kind
// from `type` (command_names.hpp), and for a remote input (`Input`) or a tab
// command ("open", "sync", "select") its members too. Members that do not read
// are carried as their read error, which the stage that carries the command
// out answers in its turn (so "not connected" still comes before a bad key).
// A control command (dialogs, uploads, native pickers and menus, canvas video)
// and a window resize keep their members for the one reader that owns them;
// "operation" is the capture's own envelope, never a viewer's.
#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "bridge/formats/dom/command_names.hpp"
#include "bridge/formats/dom/input.hpp"
#include "bridge/formats/members.hpp"

namespace bridge::dom::formats {

using common::json::Value;

// Each alternative keeps the command as it arrived (`command`), which is what
// queues compare and fold; a read value beside it always reads from it.
struct PageInput {
  InputKind kind = InputKind::key;
  Value command;
  common::Result<Input> input = common::fail("no input");
  friend bool operator==(const PageInput& a, const PageInput& b) { return a.kind == b.kind && a.command == b.command; }
};
struct PageControl {
  ControlKind kind = ControlKind::file_upload;
  Value command;
  friend bool operator==(const PageControl&, const PageControl&) = default;
};
struct PageTab {
  TabKind kind = TabKind::sync;
  Value command;
  common::Result<Command> tab = common::fail("no tab command");
  friend bool operator==(const PageTab& a, const PageTab& b) { return a.kind == b.kind && a.command == b.command; }
};
struct PageResize {
  Value command;
  friend bool operator==(const PageResize&, const PageResize&) = default;
};

struct PageOperation {
  Value command;
  friend bool operator==(const PageOperation&, const PageOperation&) = default;
};

struct PageCommand : std::variant<PageInput, PageControl, PageTab, PageResize, PageOperation> {
  using variant::variant;
  using variant::operator=;

  // Reads `command`. One whose `type` names no page command does not read,
  // with the error of reading it as a tab command (dom::formats::Command).
  static common::Result<PageCommand> from_json_value(const Value& command);
  static common::Result<PageCommand> from_json_value(Value&& command);

  // The command as it arrived.
  const Value& json() const;
  Value into_json() &&;
};

// The capture's own first command, {"type":"open"}.
PageCommand open_command();

// The kind of input `command` is, found without copying it; nothing when it is
// no input.
std::optional<InputKind> input_kind(const Value& command);

}  // namespace bridge::dom::formats
