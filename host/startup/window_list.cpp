#include "host/startup/window_list.hpp"

#include <vector>

#include "common/core/text.hpp"
#include "host/startup/output.hpp"
#include "platform/capture_sources.hpp"

namespace startup {
namespace {

using common::text::trim;

std::string pad(std::string_view value, std::size_t width) {
  std::string out(value);
  const std::size_t n = common::text::scalar_count(value);
  if (n < width) out.append(width - n, ' ');
  return out;
}

}  // namespace

std::string window_table(std::span<const host_files::AppWindowListEntry> entries) {
  std::string out = pad("INDEX", 6) + " " + pad("PID", 8) + " " + pad("HWND", 12) + " " + pad("SIZE", 12) + " " +
                    pad("APP", 24) + " TITLE";
  std::size_t index = 0;
  for (const auto& e : entries) {
    ++index;
    const std::string pid = e.pid ? std::to_string(*e.pid) : "-";
    const std::string size =
        e.bounds ? std::to_string(e.bounds->width) + "x" + std::to_string(e.bounds->height) : "-";
    const std::string app = trim(e.app_name).empty() ? "-" : e.app_name;
    out += "\n" + pad(std::to_string(index), 6) + " " + pad(pid, 8) + " " + pad(std::to_string(e.hwnd), 12) + " " +
           pad(size, 12) + " " + pad(app, 24) + " " + e.title;
  }
  return out;
}

int list_apps(tandry_platform::Desktop& desktop, bool json, const std::optional<std::filesystem::path>& output,
              bool print_link_given, const std::optional<std::string>& mode, const std::optional<std::string>& app) {
  if (print_link_given) {
    write_stderr_line("--list-apps cannot be combined with --print-link");
    return 1;
  }
  if (mode || app) {
    write_stderr_line("--list-apps cannot be combined with --mode or --app");
    return 1;
  }
  std::vector<host_files::AppWindowListEntry> entries;
  for (auto& source : tandry_platform::list_capture_sources(desktop)) {
    if (source.is_screen) continue;
    host_files::AppWindowListEntry e;
    e.id = source.id;
    e.hwnd = source.hwnd;
    e.pid = source.pid;
    e.app_name = source.app_name.value_or("");
    e.title = source.name;
    if (source.bounds)
      e.bounds = host_files::WindowBounds{source.bounds->x, source.bounds->y, source.bounds->width, source.bounds->height};
    entries.push_back(std::move(e));
  }
  std::string text;
  if (json) text = host_files::window_list_document(entries);
  else text = (entries.empty() ? std::string("No visible application windows detected.") : window_table(entries)) + "\n";
  if (!output) {
    write_stdout(text);
    return 0;
  }
  return write_output(*output, text, false) ? 0 : 1;
}

}  // namespace startup
