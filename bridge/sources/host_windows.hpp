// The host program's list of application windows, and finding the window of
// one discovered application in such a list.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bridge/sources/host_program.hpp"
#include "bridge/sources/host_sidecar.hpp"
#include "bridge/formats/stream_apps.hpp"

namespace bridge::tandry {

using host_program::Window;

inline constexpr std::size_t window_list_limit = 10000;
namespace text {
inline constexpr std::string_view window_list_invalid = "电脑返回的应用窗口列表无效。";
}

// The application of a live window of `pid`: the lower-cased process name
// without ".exe"; none when the window is gone or not the process's.
using WindowAppResolver =
    std::function<std::optional<std::string>(std::uint64_t window, std::uint32_t pid, const std::string& app_name)>;
// The resolver over the X display: the window must exist and carry _NET_WM_PID `pid`.
WindowAppResolver x11_window_resolver();

std::string normalize_executable_name(std::string_view name);

// Replaces every entry's resolved application through `resolve`.
void resolve_window_entries(std::vector<Window>& windows, const WindowAppResolver& resolve);
std::optional<Window> find_window_entry(const std::vector<Window>& windows, const stream_apps::Application& app);

// Asks the host for its window list (--list-apps --json), fills in missing
// process names, and returns the window of `app`, if any.
boost::asio::awaitable<common::Result<std::optional<Window>>> list_host_windows(
    const HostLink& link, const stream_apps::Application& app, WindowAppResolver resolve = x11_window_resolver());

}  // namespace bridge::tandry
