// What the operation loop does for the scripts injected into a captured
// application: the renewal step (expired uploads and picker requests ended,
// hook leases renewed), the main-process inspector as a source of page items,
// and the external links a page asks the controlled browser to open.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bridge/sources/devtools/page_state.hpp"
#include "bridge/workspace/capture/capture.hpp"
#include "common/core/error.hpp"

namespace bridge::application_capture {

struct CaptureContext;

inline constexpr std::string_view preload_hook_expired = "native preload hook expired";
inline constexpr std::string_view dialog_hook_expired = "native dialog hook expired";
inline constexpr std::string_view main_inspector_closed = "main inspector closed";
inline constexpr std::string_view main_context_changed = "main context changed";
inline constexpr std::string_view browser_unavailable = "无法打开受控浏览器，请检查 Chrome 或 Edge 安装。";
inline constexpr std::string_view external_attach_failed = "外链窗口已打开，画面接入失败，请重新同步。";

// The renewals, each evaluated in the hook's own context.
inline constexpr std::string_view files_renew_expression = "globalThis.__ovChatGptFilesHook?.renew() === true";
inline constexpr std::string_view external_renew_expression =
    "!!globalThis.__ovChatGptExternalHook?.renew && (globalThis.__ovChatGptExternalHook.renew(),true)";
inline constexpr std::string_view dialog_renew_expression =
    "!!globalThis.__ovFileDialogHook?.renew && (globalThis.__ovFileDialogHook.renew(),true)";

// One renewal step for the attached page (none attached: nothing). Skipped
// whole while the page shows a JavaScript dialog. Closing messages go to the
// page's outbox. The loop discards the error and schedules the next step.
boost::asio::awaitable<common::Result<void>> renew_hooks(CaptureContext& context);

// The next item of the page's main-process inspector: a native request as a
// dom::MainProcessItem, or the error that tears the page down ("main
// inspector closed", "main context changed", the connection's or the
// parser's). Never completes without a native hook state or an inspector
// link. May be abandoned at any wait without losing an event.
boost::asio::awaitable<common::Result<dom::PageItem>> next_main_process_item(dom::PageState& page);

// The id and URL of a "bridge-open-external" message: the id a JSON integer
// that is not negative ("invalid external request"), the URL a string
// ("invalid external URL").
struct ExternalLink {
  std::uint64_t id = 0;
  std::string url;
};
common::Result<ExternalLink> read_external(const Value& message);
// The page hook's answer for request `id`, the id written in decimal.
std::string external_finish_expression(std::uint64_t id, bool opened);

// A "bridge-open-external" message from the page: opens its URL in the
// controlled browser, answers the page's hook, and adopts and attaches the
// new tab, telling the viewer when that fails. An error ("invalid external
// request", "invalid external URL", a failed send) ends the loop.
boost::asio::awaitable<common::Result<void>> open_external(CaptureContext& context, const ViewerSender& viewer,
                                                           const Value& message);

}  // namespace bridge::application_capture
