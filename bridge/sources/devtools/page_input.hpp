// The viewer's remote input on a captured page: keys, typed text, hover,
// wheel scrolling, clicks, context-menu clicks and text selections, carried out
// as DevTools input against the recorder's page bridge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bridge/formats/dom/input.hpp"
#include "bridge/sources/devtools/page_state.hpp"

namespace bridge::dom {

// The DevTools `key` text of a key (its own name), and its Windows virtual-key code.
std::string_view key_name(formats::Key key);
std::uint8_t virtual_key_code(formats::Key key);

// The one editing command a key with these modifiers carries in `commands`
// (only with Meta, neither Alt nor Ctrl; Shift picks the selecting form).
std::optional<std::string> editing_commands(formats::Key key, std::uint8_t modifiers);

// A double as page expressions take it: the shortest decimal text that reads
// back to the same value, never in exponent form (1 for 1.0, 0.0000001).
std::string number_text(double value);

// The page expressions input uses.
inline constexpr std::string_view stream_check_expression = "window.__ovStream ?? null";
std::string point_expression(std::uint64_t node_id, double rx, double ry);
std::string select_expression(std::uint64_t node_id, const formats::Selection& selection);
std::string hover_expression(double x, double y);

// The keyDown and keyUp params of a key.
Value key_down_params(formats::Key key, std::uint8_t modifiers);
Value key_up_params(formats::Key key, std::uint8_t modifiers);

// Carries out one input; fails with the first check it breaks or the session's error.
boost::asio::awaitable<common::Result<void>> dispatch_input(PageState& page, const formats::Input& input);

// A click with "left" or "right" on a recorded node at fractions of its box.
boost::asio::awaitable<common::Result<void>> click(PageState& page, std::string_view button, std::uint64_t node_id,
                                                   double rx, double ry);

}  // namespace bridge::dom
