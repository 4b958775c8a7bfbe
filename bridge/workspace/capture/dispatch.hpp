// One viewer command of a capture: page input with its focus report, the
// page-control commands, and the page selection ("open", "sync", "select").
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bridge/formats/dom/page_command.hpp"
#include "bridge/workspace/capture/context.hpp"
#include "common/core/error.hpp"

namespace bridge::application_capture {

inline constexpr std::string_view not_connected = "请先连接应用。";

// Is this command one of the tab commands ("select", "open", "sync")?
bool is_tab_command(const dom::formats::PageCommand& command);

// Carries out `command`; an error's text is the answer. May be abandoned at
// any of its waits.
boost::asio::awaitable<common::Result<void>> handle_command(const dom::formats::PageCommand& command, CaptureContext& context,
                                                            const ViewerSender& viewer);

}  // namespace bridge::application_capture
