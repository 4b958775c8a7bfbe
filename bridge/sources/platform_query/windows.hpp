// The visible top-level windows of the user's own processes, from X11.
#pragma once

#include <string>

#include "bridge/sources/platform_query/queries.hpp"

namespace bridge::platform_query {

// host-window-metadata: [{id: the window id in decimal, pid, title, app_name}]
// for viewable, managed top-level windows whose _NET_WM_PID names a process of
// this user in this login session.
common::Result<std::string> host_window_metadata(const Context& context);

}  // namespace bridge::platform_query
