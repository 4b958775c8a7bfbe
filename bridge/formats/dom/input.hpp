// The members of the page-level commands a viewer sends into a captured page:
// the seven kinds of remote input (`Input`) and the tab commands (`Command`),
// tagged by the names of command_names.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "bridge/formats/dom/command_names.hpp"
#include "bridge/formats/dom/focus.hpp"
#include "bridge/formats/members.hpp"

namespace bridge::dom::formats {

enum class Key {
  enter, backspace, delete_, arrow_left, arrow_right, arrow_up, arrow_down, home,
  end, page_up, page_down, tab, escape, a, z, y,
};
constexpr auto describe(common::json::For<Key>) {
  using namespace common::json;
  return enumeration<Key>("Key", choice("Enter", Key::enter), choice("Backspace", Key::backspace),
                          choice("Delete", Key::delete_), choice("ArrowLeft", Key::arrow_left),
                          choice("ArrowRight", Key::arrow_right), choice("ArrowUp", Key::arrow_up),
                          choice("ArrowDown", Key::arrow_down), choice("Home", Key::home), choice("End", Key::end),
                          choice("PageUp", Key::page_up), choice("PageDown", Key::page_down), choice("Tab", Key::tab),
                          choice("Escape", Key::escape), choice("a", Key::a), choice("z", Key::z),
                          choice("y", Key::y));
}

struct KeyInput {
  Uuid stream;
  Key key = Key::enter;
  std::uint8_t modifiers = 0;
  members::Omittable<std::uint64_t> node_id;
  members::Omittable<std::uint64_t> sequence;
};
struct ContextmenuInput {
  Uuid stream;
  std::uint64_t node_id = 0;
  double rx = 0;
  double ry = 0;
};
struct SelectionInput {
  Uuid stream;
  std::uint64_t node_id = 0;
  Selection selection;
  members::Omittable<std::uint64_t> sequence;
};
struct HoverInput {
  Uuid stream;
  double x = 0;
  double y = 0;
};
struct ScrollInput {
  Uuid stream;
  std::uint64_t node_id = 0;
  double rx = 0;
  double ry = 0;
  double dx = 0;
  double dy = 0;
};
struct ClickInput {
  Uuid stream;
  std::uint64_t node_id = 0;
  double rx = 0;
  double ry = 0;
  members::Omittable<std::uint64_t> sequence;
};
struct TextInput {
  Uuid stream;
  std::string text;
  members::Omittable<std::uint64_t> node_id;
  members::Omittable<std::uint64_t> sequence;
};

constexpr auto describe(common::json::For<KeyInput>) {
  using namespace common::json;
  return record<KeyInput>("Input::Key", required("stream", &KeyInput::stream), required("key", &KeyInput::key),
                          required("modifiers", &KeyInput::modifiers), defaulted("nodeId", &KeyInput::node_id),
                          defaulted("sequence", &KeyInput::sequence))
      .omit_absent();
}
constexpr auto describe(common::json::For<ContextmenuInput>) {
  using namespace common::json;
  return record<ContextmenuInput>("Input::Contextmenu", required("stream", &ContextmenuInput::stream),
                                  required("nodeId", &ContextmenuInput::node_id), required("rx", &ContextmenuInput::rx),
                                  required("ry", &ContextmenuInput::ry));
}
constexpr auto describe(common::json::For<SelectionInput>) {
  using namespace common::json;
  return record<SelectionInput>("Input::Selection", required("stream", &SelectionInput::stream),
                                required("nodeId", &SelectionInput::node_id),
                                required("selection", &SelectionInput::selection),
                                defaulted("sequence", &SelectionInput::sequence))
      .omit_absent();
}
constexpr auto describe(common::json::For<HoverInput>) {
  using namespace common::json;
  return record<HoverInput>("Input::Hover", required("stream", &HoverInput::stream), required("x", &HoverInput::x),
                            required("y", &HoverInput::y));
}
constexpr auto describe(common::json::For<ScrollInput>) {
  using namespace common::json;
  return record<ScrollInput>("Input::Scroll", required("stream", &ScrollInput::stream),
                             required("nodeId", &ScrollInput::node_id), required("rx", &ScrollInput::rx),
                             required("ry", &ScrollInput::ry), required("dx", &ScrollInput::dx),
                             required("dy", &ScrollInput::dy));
}
constexpr auto describe(common::json::For<ClickInput>) {
  using namespace common::json;
  return record<ClickInput>("Input::Click", required("stream", &ClickInput::stream),
                            required("nodeId", &ClickInput::node_id), required("rx", &ClickInput::rx),
                            required("ry", &ClickInput::ry), defaulted("sequence", &ClickInput::sequence))
      .omit_absent();
}
constexpr auto describe(common::json::For<TextInput>) {
  using namespace common::json;
  return record<TextInput>("Input::Text", required("stream", &TextInput::stream), required("text", &TextInput::text),
                           defaulted("nodeId", &TextInput::node_id), defaulted("sequence", &TextInput::sequence))
      .omit_absent();
}

// One remote input into the page, tagged by `type`.
struct Input : std::variant<KeyInput, ContextmenuInput, SelectionInput, HoverInput, ScrollInput, ClickInput, TextInput> {
  using variant::variant;
  using variant::operator=;

  static common::Result<Input> from_json_value(const Value& value);
  const Uuid& stream() const;
  // The viewer's counter for this input, when it carries one.
  std::optional<std::uint64_t> sequence() const;
};
constexpr auto describe(common::json::For<Input>) {
  using namespace common::json;
  return tagged<Input>("Input", "type", alternative<KeyInput>(type_of(InputKind::key)),
                       alternative<ContextmenuInput>(type_of(InputKind::contextmenu)),
                       alternative<SelectionInput>(type_of(InputKind::selection)),
                       alternative<HoverInput>(type_of(InputKind::hover)),
                       alternative<ScrollInput>(type_of(InputKind::scroll)),
                       alternative<ClickInput>(type_of(InputKind::click)),
                       alternative<TextInput>(type_of(InputKind::text)));
}

// The checks made before an input is carried out that need no page: the
// sequence range ("invalid input sequence")...
common::Result<void> check_sequence(const Input& input);
// ...and, after the page's stream has been compared, the limits by kind
// ("invalid key input", "invalid text input", "invalid hover", "invalid scroll",
// "invalid click", "invalid selection node", "invalid control selection",
// "invalid DOM selection").
common::Result<void> check_values(const Input& input);

struct OpenCommand {};
struct SyncCommand {};
struct SelectCommand {
  std::string id;
};
constexpr auto describe(common::json::For<OpenCommand>) { return common::json::record<OpenCommand>("Command::Open"); }
constexpr auto describe(common::json::For<SyncCommand>) { return common::json::record<SyncCommand>("Command::Sync"); }
constexpr auto describe(common::json::For<SelectCommand>) {
  return common::json::record<SelectCommand>("Command::Select", common::json::required("id", &SelectCommand::id));
}

// A page-control command, tagged by `type`.
struct Command : std::variant<OpenCommand, SyncCommand, SelectCommand> {
  using variant::variant;
  using variant::operator=;

  static common::Result<Command> from_json_value(const Value& value);
};
constexpr auto describe(common::json::For<Command>) {
  using namespace common::json;
  return tagged<Command>("Command", "type", alternative<OpenCommand>(type_of(TabKind::open)),
                         alternative<SyncCommand>(type_of(TabKind::sync)),
                         alternative<SelectCommand>(type_of(TabKind::select)));
}

}  // namespace bridge::dom::formats
