// Opening an application for its viewer: resolving it against the session's
// application list and the catalog, restarting it when the mode changes, and
// reaching it by page capture ("dom") or as window or desktop video ("stream").
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bridge/workspace/sessions/context.hpp"

namespace bridge::session {

// The application id of the whole desktop.
inline constexpr std::string_view desktop_application_id = "stream:desktop";

namespace text {
inline constexpr std::string_view application_gone = "应用已不存在，请刷新应用列表。";
inline constexpr std::string_view dom_unsupported = "这个应用不支持 DOM 模式。";
inline constexpr std::string_view no_start_path = "无法确定应用启动路径。";
inline constexpr std::string_view data_dir_invalid = "数据目录无效，无法打开应用。";
inline constexpr std::string_view entry_gone = "应用入口已失效。";
inline constexpr std::string_view launch_failed = "应用启动失败，请刷新应用列表。";
inline constexpr std::string_view window_timed_out = "已请求启动应用，但等待可见窗口超时，请在设备上检查应用状态。";
inline constexpr std::string_view waiting_window = "正在等待应用窗口";
}  // namespace text

// The opening step of an application task for the "open" in `slots`
// (current stream, requested mode). The caller bounds it with its deadline;
// dropping it releases every lock and child it holds.
boost::asio::awaitable<common::Result<void>> open_application(const OpeningContext& context, TaskSlots& slots);

// The name the host and the links give an application: a Store application's
// "path", every other kind's "match".
std::string_view launch_name(const stream_apps::Application& application);

// Window or desktop video through the host sidecar: the application's window
// found or the application launched, its window awaited, the link asked for
// and checked, the window bound and the link pinned to it, then "window-stream"
// and "application-ready" sent. Holds the host link for its whole run.
boost::asio::awaitable<common::Result<void>> open_video_stream(const OpeningContext& context, TaskSlots& slots,
                                                               const std::optional<stream_apps::Application>& application,
                                                               bool catalog_entry_known);

// The window binding for `entry` of `application`, with a fresh stream id.
common::Result<windows::WindowTarget> resolve_open_target(const host_program::Window& entry,
                                                 const stream_apps::Application& application);

}  // namespace bridge::session
