// Bringing the capture's application to a state in which one of its pages can
// be attached: the verified instance focused, or the application started with
// debug ports of the capture's choosing and waited for; its pages mapped to
// windows, the tab list's application part replaced and the first page attached.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bridge/sources/verified_application.hpp"
#include "bridge/workspace/capture/capture.hpp"
#include "common/core/error.hpp"

namespace bridge::application_capture {

struct CaptureContext;

inline constexpr std::string_view waiting_for_window = "正在等待应用窗口";
inline constexpr std::string_view restore_refused = "应用身份已变化，已拒绝恢复窗口。";
inline constexpr std::string_view window_wait_timed_out = "等待可接入的应用窗口超时，请确认应用已打开后重试。";

// Finds or starts the application and attaches its first shown page. An
// error's text is for the viewer.
boost::asio::awaitable<common::Result<void>> launch_and_attach(CaptureContext& context, const ViewerSender& viewer);

// The tab list after a mapping: the controlled browser's tabs (ids in
// `opened`) in their order, then `mapped` in its order.
std::vector<applications::TabEntry> replace_application_tabs(std::vector<applications::TabEntry> tabs,
                                                             const std::set<std::string>& opened,
                                                             std::vector<applications::TabEntry> mapped);

}  // namespace bridge::application_capture
