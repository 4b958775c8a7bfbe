// Making one tab of the capture's list the captured page: the owner checks,
// the replacement of the previous page, the page's DevTools connection and
// preparation, the recorder with its prelude, and the viewer's tabs, reset and
// recording messages.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bridge/sources/devtools/controlled_browser.hpp"
#include "bridge/sources/devtools/main_inspector.hpp"
#include "bridge/sources/devtools/page_state.hpp"
#include "bridge/sources/platform.hpp"
#include "bridge/sources/verified_application.hpp"
#include "bridge/workspace/capture/capture.hpp"
#include "common/core/error.hpp"

namespace bridge::application_capture {

struct CaptureContext;

inline constexpr std::string_view window_gone = "窗口已经失效。";
inline constexpr std::string_view identity_refused = "应用身份已变化，已拒绝接入。";
inline constexpr std::string_view identity_stopped = "应用身份已变化，已停止采集。";
inline constexpr std::string_view native_unavailable = "原生选择窗口暂不可接入，DOM 画面仍可使用。";
inline constexpr std::string_view main_process_unavailable = "主进程原生文件入口暂不可用，DOM 画面仍可使用。";

// Is this process still the one it was, with the same ports?
using ProcessCheck =
    std::function<boost::asio::awaitable<common::Result<bool>>(const platform::Process& process)>;

// The attach's limits and test settings. The defaults are the product's.
struct AttachSettings {
  // Each page connection the attach opens.
  cdp::Limits session;
  // The main-process inspector of an application page.
  inspector::AttachSettings inspector;
  // Empty: platform::query_process.
  ProcessCheck query_process;
};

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

namespace bridge::browser {

// Brings a tab of the controlled browser to the front over a short page
// connection of its own, once the tab is proved to be the browser's.
boost::asio::awaitable<common::Result<void>> activate_target(ControlledBrowser& browser,
                                                             const applications::TabEntry& entry,
                                                             cdp::Limits limits = {});

}  // namespace bridge::browser

namespace bridge::dom {

// A new page connection with the Runtime, Page, DOM and CSS domains on and the
// "__ovEmit" binding, a fresh stream id, the stylesheets announced meanwhile
// in its table and the other events queued as its pending events. Not active.
boost::asio::awaitable<common::Result<PageState>> open_page(std::string address, cdp::Limits limits = {});

// Brings the page to the front with focus emulation and (with an upload
// state) file-chooser interception on, then injects the recorder with its
// prelude; the page is active afterwards.
boost::asio::awaitable<common::Result<void>> start_recorder(PageState& page);

}  // namespace bridge::dom

namespace bridge::native_dialogs {

// The page's native-dialog state: its main frame, the hooks of every
// execution context among its pending events, the uploads below `uploads`.
// Stored in the page only when everything succeeded.
boost::asio::awaitable<common::Result<void>> prepare_page(dom::PageState& page, std::string_view application_id,
                                                          std::string target_id, std::filesystem::path uploads);

}  // namespace bridge::native_dialogs
