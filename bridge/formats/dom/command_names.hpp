// The one table of the page commands a viewer sends into a captured page:
// each command's `type` with the kind it reads as. The kind of a command
// (page_command.hpp) and the tagged records of its members (input.hpp) both
// take their names from here.
#pragma once

#include <string_view>
#include <variant>

namespace bridge::dom::formats {

enum class InputKind { key, text, click, hover, scroll, selection, contextmenu };
enum class ControlKind { file_upload, native_menu, canvas_video, respond_dialog, directory_picker };
enum class TabKind { open, sync, select };
enum class ResizeKind { resize_window };
enum class OperationKind { operation };

using CommandKind = std::variant<InputKind, ControlKind, TabKind, ResizeKind, OperationKind>;

struct CommandName {
  std::string_view type;
  CommandKind kind;
};

inline constexpr CommandName command_names[] = {
    {"key", InputKind::key},
    {"text", InputKind::text},
    {"click", InputKind::click},
    {"hover", InputKind::hover},
    {"scroll", InputKind::scroll},
    {"selection", InputKind::selection},
    {"contextmenu", InputKind::contextmenu},
    {"file-upload", ControlKind::file_upload},
    {"native-menu", ControlKind::native_menu},
    {"canvas-video", ControlKind::canvas_video},
    {"respond-dialog", ControlKind::respond_dialog},
    {"directory-picker", ControlKind::directory_picker},
    {"open", TabKind::open},
    {"sync", TabKind::sync},
    {"select", TabKind::select},
    {"resize-window", ResizeKind::resize_window},
    {"operation", OperationKind::operation},
};

// The `type` of a kind.
constexpr std::string_view type_of(CommandKind kind) {
  for (const auto& name : command_names)
    if (name.kind == kind) return name.type;
  return {};
}

// The kind `type` names, if any.
constexpr const CommandKind* kind_of(std::string_view type) {
  for (const auto& name : command_names)
    if (name.type == type) return &name.kind;
  return nullptr;
}

}  // namespace bridge::dom::formats
