// The viewer's control commands for a captured page: answers to JavaScript
// dialogs, the file-input upload, native picker and menu answers, and the
// canvas-video signalling. Replies go to the page state's `outgoing` queue.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bridge/formats/dom/page_command.hpp"
#include "bridge/sources/devtools/page_state.hpp"

namespace bridge::dom {

inline constexpr std::string_view stale_view = "画面已失效。";
inline constexpr std::string_view chooser_not_ready = "文件选择尚未就绪。";
inline constexpr std::size_t max_prompt_units = 2000;
inline constexpr std::string_view menu_failed = "菜单操作未完成或已失效，请重新打开菜单。";

// "Promise.resolve(window.__ovBridge?.video(<command>)).then(()=>true)", the
// command written again as compact JSON.
std::string video_expression(const Value& command);

// Is `sequence` a JSON number written as a non-negative integer of 64 bits?
// (A number read with a fraction or an exponent, 1.0 included, is not.)
bool is_sequence_number(const Value& sequence);

// Routes one control command; its messages are appended to `outgoing` only
// when it succeeds.
boost::asio::awaitable<common::Result<void>> handle_control(PageState& page, const formats::PageControl& command);

}  // namespace bridge::dom
