#include "bridge/sources/platform_query/windows.hpp"

#include "common/json/json.hpp"
#include "common/x11/x11.hpp"

namespace bridge::platform_query {

common::Result<std::string> host_window_metadata(const Context& c) {
  auto display = common::x11::Display::open();
  ORVELLA_TRY(display);
  common::json::Value out = common::json::Value::array();
  for (const auto& w : display->top_level_windows()) {
    if (!w.viewable || w.override_redirect || w.pid == 0) continue;
    const auto pid = static_cast<pid_t>(w.pid);
    if (c.proc.uid(pid) != std::optional<uid_t>(c.user) || c.proc.session(pid) != c.session) continue;
    common::json::Value entry = common::json::Value::object();
    entry["id"] = std::to_string(w.id);
    entry["pid"] = w.pid;
    entry["title"] = w.title;
    entry["app_name"] = c.proc.name(pid).value_or("");
    out.push_back(std::move(entry));
  }
  return common::json::write(out);
}

}  // namespace bridge::platform_query
