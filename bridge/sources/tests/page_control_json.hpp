// For the tests that write a viewer's control command out as JSON: the command
// read as the session reads it, and handed to the page as the capture hands it.
#pragma once

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "bridge/formats/dom/page_command.hpp"
#include "bridge/sources/devtools/page_control.hpp"
#include "common/core/error.hpp"
#include "common/json/json.hpp"

namespace test_support {

// The control command `command` reads as, or nothing when it is none.
inline std::optional<bridge::dom::formats::PageControl> page_control(const common::json::Value& command) {
  auto read = bridge::dom::formats::PageCommand::from_json_value(command);
  if (!read) return std::nullopt;
  auto* control = std::get_if<bridge::dom::formats::PageControl>(&*read);
  if (!control) return std::nullopt;
  return std::move(*control);
}

// Routes `command` as the capture routes a viewer's control command; one that
// is no control command fails.
inline boost::asio::awaitable<common::Result<void>> handle_control(bridge::dom::PageState& page,
                                                                   const common::json::Value& command) {
  auto control = page_control(command);
  if (!control) co_return common::fail("not a control command: " + common::json::write(command));
  auto routed = bridge::dom::handle_control(page, *control);
  co_return co_await std::move(routed);
}

}  // namespace test_support
