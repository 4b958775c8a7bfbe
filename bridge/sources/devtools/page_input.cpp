#include "bridge/sources/devtools/page_input.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "common/json/json.hpp"

namespace bridge::dom {
namespace {

using boost::asio::awaitable;
using common::Result;

constexpr std::array<std::string_view, 16> key_names = {
    "Enter", "Backspace", "Delete", "ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home",
    "End",   "PageUp",    "PageDown", "Tab",     "Escape",     "a",       "z",         "y",
};
constexpr std::array<std::uint8_t, 16> key_codes = {13, 8, 46, 37, 39, 38, 40, 36, 35, 33, 34, 9, 27, 65, 90, 89};

constexpr std::uint8_t alt = 1, ctrl = 2, meta = 4, shift = 8;

// Does the page still run this capture's recorder?
awaitable<Result<bool>> same_recorder(PageState& page) {
  auto value = co_await cdp::evaluate(page.session, std::string(stream_check_expression));
  if (!value) co_return std::move(value).error();
  co_return value->is_string() && value->get_ref<const std::string&>() == page.stream.to_string();
}

// A point the page gave: both members JSON numbers, finite and not negative.
bool point_ok(const Value& point) {
  const auto coordinate = [&](std::string_view name) {
    const Value& v = members::member(point, name);
    return v.is_number() && std::isfinite(v.get<double>()) && v.get<double>() >= 0;
  };
  return coordinate("x") && coordinate("y");
}

Value mouse_params(std::string_view type, const Value& point, std::string_view button) {
  return Value{{"type", type}, {"x", point.at("x")}, {"y", point.at("y")}, {"button", button}, {"clickCount", 1}};
}

awaitable<Result<void>> send_key(PageState& page, const formats::KeyInput& input) {
  Value down = key_down_params(input.key, input.modifiers);
  Value up = key_up_params(input.key, input.modifiers);
  auto answered = co_await cdp::dispatch_input(page.session, "Input.dispatchKeyEvent", std::move(down));
  if (!answered) co_return std::move(answered).error();
  if (!*answered) {
    page.deferred_command = DeferredCommand{"Input.dispatchKeyEvent", std::move(up)};
    co_return common::ok();
  }
  auto same = co_await same_recorder(page);
  if (!same) co_return std::move(same).error();
  if (!*same) co_return common::fail("page capture replaced during key");
  auto released = co_await cdp::dispatch_input(page.session, "Input.dispatchKeyEvent", std::move(up));
  if (!released) co_return std::move(released).error();
  co_return common::ok();
}

awaitable<Result<void>> send_hover(PageState& page, const formats::HoverInput& input) {
  auto point = co_await cdp::evaluate(page.session, hover_expression(input.x, input.y));
  if (!point) co_return std::move(point).error();
  if (!point_ok(*point)) co_return common::fail("invalid point");
  Value params{{"type", "mouseMoved"}, {"x", point->at("x")}, {"y", point->at("y")}, {"button", "none"}};
  auto sent = co_await cdp::command(page.session, "Input.dispatchMouseEvent", std::move(params));
  if (!sent) co_return std::move(sent).error();
  co_return common::ok();
}

awaitable<Result<void>> send_scroll(PageState& page, const formats::ScrollInput& input) {
  auto point = co_await cdp::evaluate(page.session, point_expression(input.node_id, input.rx, input.ry));
  if (!point) co_return std::move(point).error();
  if (point->is_null()) co_return common::ok();
  if (!point_ok(*point)) co_return common::fail("invalid point");
  Value params{{"type", "mouseWheel"}, {"x", point->at("x")}, {"y", point->at("y")},
               {"deltaX", input.dx},   {"deltaY", input.dy}};
  auto sent = co_await cdp::command(page.session, "Input.dispatchMouseEvent", std::move(params));
  if (!sent) co_return std::move(sent).error();
  co_return common::ok();
}

awaitable<Result<void>> send_text(PageState& page, const formats::TextInput& input) {
  Value params{{"text", input.text}};
  auto sent = co_await cdp::command(page.session, "Input.insertText", std::move(params));
  if (!sent) co_return std::move(sent).error();
  co_return common::ok();
}

awaitable<Result<void>> send_selection(PageState& page, const formats::SelectionInput& input) {
  auto answered = co_await cdp::evaluate(page.session, select_expression(input.node_id, input.selection));
  if (!answered) co_return std::move(answered).error();
  co_return common::ok();
}

}  // namespace

std::string_view key_name(formats::Key key) { return key_names.at(static_cast<std::size_t>(key)); }
std::uint8_t virtual_key_code(formats::Key key) { return key_codes.at(static_cast<std::size_t>(key)); }

std::optional<std::string> editing_commands(formats::Key key, std::uint8_t modifiers) {
  if (!(modifiers & meta) || (modifiers & (alt | ctrl))) return std::nullopt;
  const bool selecting = modifiers & shift;
  const auto line_or_document = [&](std::string name) -> std::optional<std::string> {
    if (selecting) name += "AndModifySelection";
    return name;
  };
  switch (key) {
    case formats::Key::backspace: return selecting ? std::nullopt : std::optional<std::string>("deleteToBeginningOfLine");
    case formats::Key::a: return selecting ? std::nullopt : std::optional<std::string>("selectAll");
    case formats::Key::z: return selecting ? "redo" : "undo";
    case formats::Key::arrow_left: return line_or_document("moveToLeftEndOfLine");
    case formats::Key::arrow_right: return line_or_document("moveToRightEndOfLine");
    case formats::Key::arrow_up: return line_or_document("moveToBeginningOfDocument");
    case formats::Key::arrow_down: return line_or_document("moveToEndOfDocument");
    default: return std::nullopt;
  }
}

std::string number_text(double value) {
  std::array<char, 400> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buffer.data(), end);
}

std::string point_expression(std::uint64_t node_id, double rx, double ry) {
  return "window.__ovBridge?.point(" + std::to_string(node_id) + "," + number_text(rx) + "," + number_text(ry) + ")";
}

std::string select_expression(std::uint64_t node_id, const formats::Selection& selection) {
  return "window.__ovBridge?.select(" + std::to_string(node_id) + "," + selection.to_json() + ")";
}

std::string hover_expression(double x, double y) {
  return "({x:Math.min(innerWidth-1,innerWidth*" + number_text(x) + "),y:Math.min(innerHeight-1,innerHeight*" +
         number_text(y) + ")})";
}

Value key_down_params(formats::Key key, std::uint8_t modifiers) {
  Value params = key_up_params(key, modifiers);
  params["type"] = "keyDown";
  if (key == formats::Key::enter) params["text"] = "\r";
  if (auto command = editing_commands(key, modifiers)) params["commands"] = Value::array({*command});
  return params;
}

Value key_up_params(formats::Key key, std::uint8_t modifiers) {
  return Value{{"type", "keyUp"},
               {"key", key_name(key)},
               {"windowsVirtualKeyCode", virtual_key_code(key)},
               {"modifiers", modifiers}};
}

awaitable<Result<void>> click(PageState& page, std::string_view button, std::uint64_t node_id, double rx, double ry) {
  const auto unit = [](double v) { return std::isfinite(v) && v >= 0 && v <= 1; };
  if (node_id > members::max_safe_integer || !unit(rx) || !unit(ry)) co_return common::fail("invalid click");
  auto point = co_await cdp::evaluate(page.session, point_expression(node_id, rx, ry));
  if (!point) co_return std::move(point).error();
  if (point->is_null()) co_return common::ok();
  if (!point_ok(*point)) co_return common::fail("invalid point");

  const std::array<Value, 3> events = {mouse_params("mouseMoved", *point, "none"),
                                       mouse_params("mousePressed", *point, button),
                                       mouse_params("mouseReleased", *point, button)};
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto same = co_await same_recorder(page);
    if (!same) co_return std::move(same).error();
    if (!*same) co_return common::fail("page capture replaced during click");
    auto answered = co_await cdp::dispatch_input(page.session, "Input.dispatchMouseEvent", events[i]);
    if (!answered) co_return std::move(answered).error();
    if (!*answered) {
      if (i == 1) page.deferred_command = DeferredCommand{"Input.dispatchMouseEvent", events[2]};
      co_return common::ok();
    }
  }
  co_return common::ok();
}

awaitable<Result<void>> dispatch_input(PageState& page, const formats::Input& input) {
  if (!page.active) co_return common::fail("page capture inactive");
  if (page.session.dialog_open()) co_return common::fail(std::string(cdp::waiting_for_dialog));
  if (input.stream() != page.stream) co_return common::fail("stale capture input");
  ORVELLA_CO_TRY(formats::check_sequence(input));
  auto same = co_await same_recorder(page);
  if (!same) co_return std::move(same).error();
  if (!*same) co_return common::fail("page capture replaced");
  // Click and context-menu values are checked inside click().
  if (!std::holds_alternative<formats::ClickInput>(input) && !std::holds_alternative<formats::ContextmenuInput>(input))
    ORVELLA_CO_TRY(formats::check_values(input));

  if (const auto* key = std::get_if<formats::KeyInput>(&input)) co_return co_await send_key(page, *key);
  if (const auto* text = std::get_if<formats::TextInput>(&input)) co_return co_await send_text(page, *text);
  if (const auto* hover = std::get_if<formats::HoverInput>(&input)) co_return co_await send_hover(page, *hover);
  if (const auto* scroll = std::get_if<formats::ScrollInput>(&input)) co_return co_await send_scroll(page, *scroll);
  if (const auto* c = std::get_if<formats::ClickInput>(&input)) co_return co_await click(page, "left", c->node_id, c->rx, c->ry);
  if (const auto* c = std::get_if<formats::ContextmenuInput>(&input))
    co_return co_await click(page, "right", c->node_id, c->rx, c->ry);
  co_return co_await send_selection(page, std::get<formats::SelectionInput>(input));
}

}  // namespace bridge::dom
