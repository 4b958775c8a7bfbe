// What a captured page reports about itself: its focus, text selections, the
// binding-call parameters that carry its messages, and the viewer messages
// built from them ("focus", "clipboard", "event").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "bridge/formats/members.hpp"

namespace bridge::dom::formats {

using common::json::Uuid;
using common::json::Value;

enum class Direction { forward, backward, none };
constexpr auto describe(common::json::For<Direction>) {
  using namespace common::json;
  return enumeration<Direction>("Direction", choice("forward", Direction::forward),
                                choice("backward", Direction::backward), choice("none", Direction::none));
}

struct Position {
  std::uint64_t node_id = 0;
  std::uint32_t offset = 0;
};
constexpr auto describe(common::json::For<Position>) {
  using namespace common::json;
  return record<Position>("Position", required("nodeId", &Position::node_id), required("offset", &Position::offset));
}

struct ControlSelection {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  Direction direction = Direction::none;
};
constexpr auto describe(common::json::For<ControlSelection>) {
  using namespace common::json;
  return record<ControlSelection>("ControlSelection", required("start", &ControlSelection::start),
                                  required("end", &ControlSelection::end),
                                  required("direction", &ControlSelection::direction));
}

struct DomSelection {
  Position anchor;
  Position focus;
};
constexpr auto describe(common::json::For<DomSelection>) {
  using namespace common::json;
  return record<DomSelection>("DomSelection", required("anchor", &DomSelection::anchor),
                              required("focus", &DomSelection::focus));
}

// A selection in a text control or in the document; told apart by its members.
struct Selection : std::variant<ControlSelection, DomSelection> {
  using variant::variant;
  using variant::operator=;

  static common::Result<Selection> deserialize(const Value& value);
  // Compact text in declaration order, as the page's select() takes it.
  std::string to_json() const;
};
constexpr auto describe(common::json::For<Selection>) { return common::json::untagged<Selection>("Selection"); }

}  // namespace bridge::dom::formats

// The untagged reader walks the alternatives by index.
template <>
struct std::variant_size<bridge::dom::formats::Selection> : std::variant_size<bridge::dom::formats::Selection::variant> {};
template <std::size_t I>
struct std::variant_alternative<I, bridge::dom::formats::Selection> : std::variant_alternative<I, bridge::dom::formats::Selection::variant> {};

namespace bridge::dom::formats {

struct PasswordFocus {
  std::uint64_t node_id = 0;
  std::uint32_t length = 0;
  std::optional<ControlSelection> selection;
};
struct ControlFocus {
  std::uint64_t node_id = 0;
  std::string value;
  std::optional<ControlSelection> selection;
};
struct EditableFocus {
  std::uint64_t node_id = 0;
  std::optional<DomSelection> selection;
};
struct ProxyFocus {};

constexpr auto describe(common::json::For<PasswordFocus>) {
  using namespace common::json;
  return record<PasswordFocus>("Focus::Password", required("nodeId", &PasswordFocus::node_id),
                               required("length", &PasswordFocus::length),
                               optional("selection", &PasswordFocus::selection));
}
constexpr auto describe(common::json::For<ControlFocus>) {
  using namespace common::json;
  return record<ControlFocus>("Focus::Control", required("nodeId", &ControlFocus::node_id),
                              required("value", &ControlFocus::value),
                              optional("selection", &ControlFocus::selection));
}
constexpr auto describe(common::json::For<EditableFocus>) {
  using namespace common::json;
  return record<EditableFocus>("Focus::Editable", required("nodeId", &EditableFocus::node_id),
                               optional("selection", &EditableFocus::selection));
}
constexpr auto describe(common::json::For<ProxyFocus>) { return common::json::record<ProxyFocus>("Focus::Proxy"); }

// The page's focus, tagged by `kind`.
struct Focus : std::variant<PasswordFocus, ControlFocus, EditableFocus, ProxyFocus> {
  using variant::variant;
  using variant::operator=;

  static common::Result<Focus> deserialize(const Value& value);
  // A generic object; `selection` is always present (null for none).
  Value to_json_value() const;
};
constexpr auto describe(common::json::For<Focus>) {
  using namespace common::json;
  return tagged<Focus>("Focus", "kind", alternative<PasswordFocus>("password"),
                       alternative<ControlFocus>("control"), alternative<EditableFocus>("editable"),
                       alternative<ProxyFocus>("proxy"));
}

// Passes, or fails with the first limit the focus breaks.
common::Result<void> check_focus(const Focus& focus);

// The parameters of a "Runtime.bindingCalled" event (further members skipped).
struct Binding {
  std::string name;
  std::string payload;

  static common::Result<Binding> from_json_value(const Value& value);
  // The same, taking the payload text over instead of copying it.
  static common::Result<Binding> from_json_value(Value&& value);
};
constexpr auto describe(common::json::For<Binding>) {
  using namespace common::json;
  return record<Binding>("Binding", required("name", &Binding::name), required("payload", &Binding::payload))
      .skip_unknown();
}

// A page message of type "event".
struct Envelope {
  std::string type;
  Uuid stream;
  std::string event;

  // Takes the payload's texts over: the event is moved, not copied.
  static common::Result<Envelope> from_json_value(Value&& value);
};
constexpr auto describe(common::json::For<Envelope>) {
  using namespace common::json;
  return record<Envelope>("Envelope", required("type", &Envelope::type), required("stream", &Envelope::stream),
                          required("event", &Envelope::event));
}

// A page message of type "clipboard".
struct Clipboard {
  std::string type;
  Uuid stream;
  std::uint64_t sequence = 0;
  std::string text;

  static common::Result<Clipboard> from_json_value(const Value& value);
};
constexpr auto describe(common::json::For<Clipboard>) {
  using namespace common::json;
  return record<Clipboard>("Clipboard", required("type", &Clipboard::type), required("stream", &Clipboard::stream),
                           required("sequence", &Clipboard::sequence), required("text", &Clipboard::text));
}

// The viewer's "focus" message for a focus that passed `check_focus`.
Value focus_message(const Uuid& stream, std::uint64_t sequence, const Focus& focus);

// The clipboard steps: reads the whole payload, checks it and builds the viewer's
// "clipboard" message.
common::Result<Value> clipboard_message(const Value& payload);
// The focus steps: reads and checks the payload's `focus` and builds the viewer's
// "focus" message with `sequence`, the last applied input sequence.
common::Result<Value> focus_message(const Value& payload, const Uuid& stream, std::uint64_t sequence);
// The event steps: checks the envelope and its recorder event and gives the
// payload itself as the viewer's "event" message, its event text moved
// through, never copied.
common::Result<Value> event_message(Value payload, const Uuid& stream);

// Whether a page message belongs to the capture: its `stream` equals, as a JSON
// value, the capture stream written as lower-case UUID text.
bool is_capture_stream(const Value& payload, const Uuid& stream);

}  // namespace bridge::dom::formats

