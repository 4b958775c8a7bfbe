// Making one tab of the capture's list the captured page: the owner checks,
// the replacement of the previous page, the page's DevTools connection and
// preparation, the recorder with its prelude, and the viewer's tabs, reset and
// recording messages.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bridge/workspace/capture/capture.hpp"
#include "bridge/workspace/capture/settings.hpp"
#include "common/core/error.hpp"

namespace bridge::application_capture {

struct CaptureContext;

inline constexpr std::string_view window_gone = "窗口已经失效。";
inline constexpr std::string_view identity_refused = "应用身份已变化，已拒绝接入。";
inline constexpr std::string_view identity_stopped = "应用身份已变化，已停止采集。";
inline constexpr std::string_view native_unavailable = "原生选择窗口暂不可接入，DOM 画面仍可使用。";
inline constexpr std::string_view main_process_unavailable = "主进程原生文件入口暂不可用，DOM 画面仍可使用。";

// The context's process check: the settings' own, else platform::query_process.
const ProcessCheck& process_check(const CaptureContext& context);

// Attaches the tab `target_id` of the context's tab list. An error's text is
// for the viewer.
boost::asio::awaitable<common::Result<void>> attach(CaptureContext& context, std::string target_id,
                                                    const ViewerSender& viewer);

// `attach`, and when it fails after it changed the attached page: the
// half-attached page is detached and removed, the selection cleared and the
// capture state published.
boost::asio::awaitable<common::Result<void>> attach_or_restore(CaptureContext& context, std::string target_id,
                                                               const ViewerSender& viewer);

}  // namespace bridge::application_capture
