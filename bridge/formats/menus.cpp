#include "bridge/formats/menus.hpp"

#include <unordered_map>
#include <unordered_set>

namespace bridge::menus {

Value Item::to_json_value() const { return common::json::to_value(*this); }

common::Result<Menu> Menu::from_json(std::string_view payload) { return common::json::from_text<Menu>(payload); }

Value Menu::to_json_value() const { return common::json::to_value(*this); }

common::Result<void> check_menu(const Menu& menu) {
  if (menu.items.size() > 200) return common::fail("too many menu items");
  std::unordered_set<std::string> ids;
  for (const auto& item : menu.items) {
    if (members::units(item.id) > 80 || members::units(item.parent) > 80 || members::units(item.label) > 1000 ||
        members::units(item.accelerator) > 100 || !ids.insert(item.id).second)
      return common::fail("invalid menu item");
  }
  return {};
}

common::Result<Command> Command::from_json_value(const Value& value) {
  return common::json::from_value<Command>(value);
}

common::Result<Command> read_command(const Value& value) {
  auto command = Command::from_json_value(value);
  if (command && (command->type != "native-menu" || (command->item && members::units(*command->item) > 80)))
    return common::fail("invalid menu command");
  return command;
}

bool is_choosable(const Menu& menu, std::string_view item) {
  std::unordered_map<std::string_view, const Item*> by_id;
  for (const auto& i : menu.items) by_id.emplace(i.id, &i);
  auto it = by_id.find(item);
  if (it == by_id.end()) return false;
  const Item* chosen = it->second;
  if (chosen->type != Kind::normal && chosen->type != Kind::checkbox && chosen->type != Kind::radio) return false;
  std::unordered_set<std::string_view> met;
  for (const Item* at = chosen;;) {
    if (!at->enabled || !met.insert(at->id).second) return false;
    if (at->parent.empty()) return true;
    auto up = by_id.find(at->parent);
    if (up == by_id.end()) return false;
    at = up->second;
  }
}

Value menu_message(const Uuid& stream, const Menu* menu) {
  return Value{{"type", "native-menu"}, {"stream", stream.to_string()},
               {"menu", menu ? menu->to_json_value() : Value(nullptr)}};
}

}  // namespace bridge::menus

namespace bridge::menus {
namespace {

Finished finish(std::optional<PendingMenu>& slot, std::optional<std::string> item) {
  PendingMenu menu = std::move(*slot);
  slot.reset();
  return Finished{std::move(item), menu_message(menu.stream, nullptr), menu.menu.id};
}

}  // namespace

common::Result<void> validate_items(const Menu& menu) { return check_menu(menu); }

common::Result<Value> open_request(std::optional<PendingMenu>& slot, const Uuid& stream, Menu menu, Instant now) {
  ORVELLA_TRY(validate_items(menu));
  Value message = menu_message(stream, &menu);
  slot = PendingMenu{std::move(menu), stream, now + menu_lifetime};
  return message;
}

common::Result<Outcome> handle_command(std::optional<PendingMenu>& slot, const Value& value, Instant now) {
  auto command = read_command(value);
  if (!command) return std::move(command).error();
  if (!slot || command->stream != slot->stream || command->id != slot->menu.id) return Outcome{Ignored{}};
  if (now > slot->deadline) return Outcome{finish(slot, std::nullopt)};
  if (!command->item) return Outcome{finish(slot, std::nullopt)};
  if (!is_choosable(slot->menu, *command->item)) return Outcome{Ignored{}};
  return Outcome{finish(slot, *command->item)};
}

std::optional<Finished> abort_request(std::optional<PendingMenu>& slot) {
  if (!slot) return std::nullopt;
  return finish(slot, std::nullopt);
}

}  // namespace bridge::menus
