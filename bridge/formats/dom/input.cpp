#include "bridge/formats/dom/input.hpp"

#include <cmath>

namespace bridge::dom::formats {
namespace {

constexpr std::uint64_t max_node = members::max_safe_integer;

bool unit(double v) { return std::isfinite(v) && v >= 0 && v <= 1; }
bool node_ok(const members::Omittable<std::uint64_t>& n) { return !n || *n <= max_node; }

common::Result<void> check_selection(const Selection& selection) {
  if (const auto* c = std::get_if<ControlSelection>(&selection)) {
    if (c->start > c->end || c->end > 1000000) return common::fail("invalid control selection");
    return {};
  }
  const auto& d = std::get<DomSelection>(selection);
  if (d.anchor.node_id > max_node || d.focus.node_id > max_node || d.anchor.offset > 1000000 ||
      d.focus.offset > 1000000)
    return common::fail("invalid DOM selection");
  return {};
}

}  // namespace

common::Result<Input> Input::from_json_value(const Value& value) { return common::json::from_value<Input>(value); }

const Uuid& Input::stream() const {
  return std::visit([](const auto& i) -> const Uuid& { return i.stream; }, static_cast<const variant&>(*this));
}

std::optional<std::uint64_t> Input::sequence() const {
  return std::visit(
      [](const auto& i) -> std::optional<std::uint64_t> {
        if constexpr (requires { i.sequence; }) return i.sequence;
        else return std::nullopt;
      },
      static_cast<const variant&>(*this));
}

common::Result<void> check_sequence(const Input& input) {
  auto sequence = input.sequence();
  if (sequence && (*sequence < 1 || *sequence > members::max_safe_integer))
    return common::fail("invalid input sequence");
  return {};
}

common::Result<void> check_values(const Input& input) {
  return std::visit(
      [](const auto& i) -> common::Result<void> {
        using I = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<I, KeyInput>) {
          if (i.modifiers > 15 || !node_ok(i.node_id)) return common::fail("invalid key input");
        } else if constexpr (std::is_same_v<I, TextInput>) {
          const auto n = members::units(i.text);
          if (n < 1 || n > 16000 || !node_ok(i.node_id)) return common::fail("invalid text input");
        } else if constexpr (std::is_same_v<I, HoverInput>) {
          if (!unit(i.x) || !unit(i.y)) return common::fail("invalid hover");
        } else if constexpr (std::is_same_v<I, ScrollInput>) {
          auto wheel = [](double d) { return std::isfinite(d) && d >= -2000 && d <= 2000; };
          if (i.node_id > max_node || !unit(i.rx) || !unit(i.ry) || !wheel(i.dx) || !wheel(i.dy))
            return common::fail("invalid scroll");
        } else if constexpr (std::is_same_v<I, ClickInput> || std::is_same_v<I, ContextmenuInput>) {
          if (i.node_id > max_node || !unit(i.rx) || !unit(i.ry)) return common::fail("invalid click");
        } else {
          if (i.node_id > max_node) return common::fail("invalid selection node");
          return check_selection(i.selection);
        }
        return {};
      },
      static_cast<const Input::variant&>(input));
}

common::Result<Command> Command::from_json_value(const Value& value) {
  return common::json::from_value<Command>(value);
}

}  // namespace bridge::dom::formats
