// A viewer's command for a captured page, its kind read from `type` once where
// it enters: a remote input (`Input`), a control command (dialogs, uploads,
// native pickers and menus, canvas video), a tab command ("open", "sync",
// "select"), a window resize, or the capture's own "operation" (a command with
// an id its result answers to). The command's members are read by the stage
// that carries it out, from `command` as it arrived, so each answers the same
// errors in the same order wherever the command waits.
#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "bridge/formats/members.hpp"

namespace bridge::dom::formats {

using common::json::Value;

enum class InputKind { key, text, click, hover, scroll, selection, contextmenu };
enum class ControlKind { file_upload, native_menu, canvas_video, respond_dialog, directory_picker };
enum class TabKind { open, sync, select };

struct PageInput {
  InputKind kind = InputKind::key;
  Value command;
  friend bool operator==(const PageInput&, const PageInput&) = default;
};
struct PageControl {
  ControlKind kind = ControlKind::file_upload;
  Value command;
  friend bool operator==(const PageControl&, const PageControl&) = default;
};
struct PageTab {
  TabKind kind = TabKind::sync;
  Value command;
  friend bool operator==(const PageTab&, const PageTab&) = default;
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

  // Reads the kind of `command`. One whose `type` names no page command does
  // not read, with the error of reading it as a tab command (dom::formats::Command).
  static common::Result<PageCommand> from_json_value(const Value& command);
  static common::Result<PageCommand> from_json_value(Value&& command);

  // The command as it arrived.
  const Value& json() const;
  Value into_json() &&;
};

// The kind of input `command` is, found without copying it; nothing when it is
// no input.
std::optional<InputKind> input_kind(const Value& command);

}  // namespace bridge::dom::formats
