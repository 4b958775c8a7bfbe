// Native menus of a captured page: the flattened menu the page asks to show,
// the viewer's answer, and the "native-menu" message.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/formats/members.hpp"

namespace bridge::menus {

using common::json::Uuid;
using common::json::Value;

enum class Kind { normal, separator, submenu, checkbox, radio };
constexpr auto describe(common::json::For<Kind>) {
  using namespace common::json;
  return enumeration<Kind>("Kind", choice("normal", Kind::normal), choice("separator", Kind::separator),
                           choice("submenu", Kind::submenu), choice("checkbox", Kind::checkbox),
                           choice("radio", Kind::radio));
}

struct Item {
  std::string id;
  std::string parent;
  std::string label;
  Kind type = Kind::normal;
  bool enabled = false;
  bool checked = false;
  std::string accelerator;

  Value to_json_value() const;
};
constexpr auto describe(common::json::For<Item>) {
  using namespace common::json;
  return record<Item>("Item", required("id", &Item::id), required("parent", &Item::parent),
                      required("label", &Item::label), required("type", &Item::type),
                      required("enabled", &Item::enabled), required("checked", &Item::checked),
                      required("accelerator", &Item::accelerator));
}

struct Menu {
  Uuid id;
  std::vector<Item> items;

  static common::Result<Menu> from_json(std::string_view payload);
  Value to_json_value() const;
};
constexpr auto describe(common::json::For<Menu>) {
  using namespace common::json;
  return record<Menu>("Menu", required("id", &Menu::id), required("items", &Menu::items));
}

// The limits of a page's menu: "too many menu items" or "invalid menu item".
common::Result<void> check_menu(const Menu& menu);

// The viewer's answer to a shown menu.
struct Command {
  std::string type;
  Uuid stream;
  Uuid id;
  members::Nullable<std::string> item;

  static common::Result<Command> from_json_value(const Value& value);
};
constexpr auto describe(common::json::For<Command>) {
  using namespace common::json;
  return record<Command>("Command", required("type", &Command::type), required("stream", &Command::stream),
                         required("id", &Command::id), required("item", &Command::item));
}

// Reads an answer and checks its `type` and `item`: "invalid menu command".
common::Result<Command> read_command(const Value& value);

// Whether `item` names an entry that may be chosen: of kind normal, checkbox or
// radio, enabled, below enabled entries up to the top level, without a cycle.
bool is_choosable(const Menu& menu, std::string_view item);

// {"type":"native-menu","stream","menu"}; no menu closes the viewer's menu.
Value menu_message(const Uuid& stream, const Menu* menu);

inline constexpr std::string_view completion_failed_text = "菜单操作未完成或已失效，请重新打开菜单。";

using Instant = std::chrono::steady_clock::time_point;
inline constexpr std::chrono::seconds menu_lifetime{60};

// The native menu a captured page shows to the viewer.
struct PendingMenu {
  Menu menu;
  Uuid stream;
  Instant deadline;
};

// A command for no pending menu, another menu, or a choice that cannot be made.
struct Ignored {};
// The menu ended: chosen `item` (none: dismissed or expired), the menu-closed
// message, and the id the page's request is resolved by.
struct Finished {
  std::optional<std::string> item;
  Value message;
  Uuid menu_id;
};
using Outcome = std::variant<Ignored, Finished>;

// The limits of a menu request (check_menu).
common::Result<void> validate_items(const Menu& menu);
// Shows `menu`: the menu-shown message; it replaces the slot's menu silently.
common::Result<Value> open_request(std::optional<PendingMenu>& slot, const Uuid& stream, Menu menu,
                                   Instant now = std::chrono::steady_clock::now());
// Handles one "native-menu" command.
common::Result<Outcome> handle_command(std::optional<PendingMenu>& slot, const Value& command,
                                       Instant now = std::chrono::steady_clock::now());
// Ends the pending menu as dismissed.
std::optional<Finished> abort_request(std::optional<PendingMenu>& slot);

}  // namespace bridge::menus
