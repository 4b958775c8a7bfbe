#include "bridge/formats/dom/page_command.hpp"

#include <utility>

namespace bridge::dom::formats {
namespace {

// The command of `kind`, its members read where the kind has readers here.
struct Make {
  Value& command;
  PageCommand operator()(InputKind kind) const {
    auto input = Input::from_json_value(command);
    return PageInput{kind, std::move(command), std::move(input)};
  }
  PageCommand operator()(ControlKind kind) const { return PageControl{kind, std::move(command)}; }
  PageCommand operator()(TabKind kind) const {
    auto tab = Command::from_json_value(command);
    return PageTab{kind, std::move(command), std::move(tab)};
  }
  PageCommand operator()(ResizeKind) const { return PageResize{std::move(command)}; }
  PageCommand operator()(OperationKind) const { return PageOperation{std::move(command)}; }
};

const CommandKind* find_kind(const Value& command) {
  const Value& type = members::member(command, "type");
  if (!type.is_string()) return nullptr;
  return kind_of(type.get_ref<const std::string&>());
}

common::Error unreadable(const Value& command) {
  auto tab = Command::from_json_value(command);
  if (!tab) return std::move(tab).error();
  return common::fail("unknown page command");  // every tab command is named in the table
}

}  // namespace

common::Result<PageCommand> PageCommand::from_json_value(const Value& command) {
  if (const CommandKind* kind = find_kind(command)) {
    Value copy(command);
    return std::visit(Make{copy}, *kind);
  }
  return unreadable(command);
}

common::Result<PageCommand> PageCommand::from_json_value(Value&& command) {
  if (const CommandKind* kind = find_kind(command)) return std::visit(Make{command}, *kind);
  return unreadable(command);
}

const Value& PageCommand::json() const {
  return std::visit([](const auto& c) -> const Value& { return c.command; }, static_cast<const variant&>(*this));
}

Value PageCommand::into_json() && {
  return std::visit([](auto& c) { return std::move(c.command); }, static_cast<variant&>(*this));
}

PageCommand open_command() {
  return PageTab{TabKind::open, Value{{"type", std::string(type_of(TabKind::open))}}, Command(OpenCommand{})};
}

std::optional<InputKind> input_kind(const Value& command) {
  const CommandKind* kind = find_kind(command);
  if (!kind) return std::nullopt;
  if (const auto* input = std::get_if<InputKind>(kind)) return *input;
  return std::nullopt;
}

}  // namespace bridge::dom::formats
