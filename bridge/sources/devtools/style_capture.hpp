// The linked stylesheets of a captured page, with their imports and the
// images and fonts they use inlined, compiled for the recorder.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bridge/formats/styles.hpp"

namespace bridge::cdp {
class CdpSession;
}

namespace bridge::styles {

using boost::asio::awaitable;

inline constexpr std::size_t max_sheet_bytes = 2097152;
inline constexpr std::size_t max_total_sheet_bytes = 12582912;
inline constexpr std::size_t max_resources = 4096;
inline constexpr std::size_t max_resource_bytes = 2097152;
inline constexpr std::size_t inline_budget_bytes = 8388608;

// Stylesheet URL to compiled CSS text; the empty object with no sheets.
awaitable<common::Result<Value>> capture_styles(cdp::CdpSession& session, const SheetTable& table);

// The styles stage: follows the event and, on a change with no JavaScript
// dialog open, captures and pushes the styles into the page. True when the
// event changed the table (the item then ends with nothing).
awaitable<common::Result<bool>> handle_styles_event(cdp::CdpSession& session, SheetTable& table,
                                                   std::string_view method, const Value& params);

}  // namespace bridge::styles
