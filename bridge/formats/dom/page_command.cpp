#include "bridge/formats/dom/page_command.hpp"

#include <utility>

#include "bridge/formats/dom/input.hpp"

namespace bridge::dom::formats {
namespace {

// One row per page command: its `type`, and the command it reads as.
struct Name {
  std::string_view type;
  PageCommand (*make)(Value&&);
};

template <InputKind K>
PageCommand input(Value&& c) { return PageInput{K, std::move(c)}; }
template <ControlKind K>
PageCommand control(Value&& c) { return PageControl{K, std::move(c)}; }
template <TabKind K>
PageCommand tab(Value&& c) { return PageTab{K, std::move(c)}; }
PageCommand resize(Value&& c) { return PageResize{std::move(c)}; }
PageCommand operation(Value&& c) { return PageOperation{std::move(c)}; }

constexpr Name names[] = {
    {"key", input<InputKind::key>},
    {"text", input<InputKind::text>},
    {"click", input<InputKind::click>},
    {"hover", input<InputKind::hover>},
    {"scroll", input<InputKind::scroll>},
    {"selection", input<InputKind::selection>},
    {"contextmenu", input<InputKind::contextmenu>},
    {"file-upload", control<ControlKind::file_upload>},
    {"native-menu", control<ControlKind::native_menu>},
    {"canvas-video", control<ControlKind::canvas_video>},
    {"respond-dialog", control<ControlKind::respond_dialog>},
    {"directory-picker", control<ControlKind::directory_picker>},
    {"open", tab<TabKind::open>},
    {"sync", tab<TabKind::sync>},
    {"select", tab<TabKind::select>},
    {"resize-window", resize},
    {"operation", operation},
};

const Name* find_name(const Value& command) {
  const Value& type = members::member(command, "type");
  if (!type.is_string()) return nullptr;
  const auto& text = type.get_ref<const std::string&>();
  for (const auto& name : names)
    if (name.type == text) return &name;
  return nullptr;
}

common::Error unreadable(const Value& command) {
  auto tab = Command::from_json_value(command);
  if (!tab) return std::move(tab).error();
  return common::fail("unknown page command");  // every tab command is named above
}

}  // namespace

common::Result<PageCommand> PageCommand::from_json_value(const Value& command) {
  if (const Name* name = find_name(command)) return name->make(Value(command));
  return unreadable(command);
}

common::Result<PageCommand> PageCommand::from_json_value(Value&& command) {
  if (const Name* name = find_name(command)) return name->make(std::move(command));
  return unreadable(command);
}

const Value& PageCommand::json() const {
  return std::visit([](const auto& c) -> const Value& { return c.command; }, static_cast<const variant&>(*this));
}

Value PageCommand::into_json() && {
  return std::visit([](auto& c) { return std::move(c.command); }, static_cast<variant&>(*this));
}

std::optional<InputKind> input_kind(const Value& command) {
  const Name* name = find_name(command);
  if (!name) return std::nullopt;
  const PageCommand kind = name->make(Value());
  const auto* input = std::get_if<PageInput>(&kind);
  if (!input) return std::nullopt;
  return input->kind;
}

}  // namespace bridge::dom::formats
