#include "bridge/sources/devtools/browser.hpp"

#include "common/core/text.hpp"

namespace bridge::browser {

using common::Error;
using common::Result;

namespace {

// One supported browser.
struct Row {
  const char* id;
  const char* title;
  const char* windows_exe;
  const char* mac_bundle;
  const char* mac_team;
  const char* signer;
};
constexpr Row chrome{"chrome", "Google Chrome", "chrome.exe", "com.google.Chrome", "EQHXZ8M8AV",
                     R"((?:^|,\s*)O=Google LLC(?:,|$))"};
constexpr Row edge{"edge", "Microsoft Edge", "msedge.exe", "com.microsoft.edgemac", "UBF8T346G9",
                   R"((?:^|,\s*)O=Microsoft Corporation(?:,|$))"};

Installation place(const Row& row, std::filesystem::path executable, std::string file_name) {
  return Installation{std::move(executable), row.id, row.title, std::move(file_name), row.signer, row.mac_bundle,
                      row.mac_team};
}

constexpr std::size_t max_link_units = 16384;
constexpr std::size_t max_target_id = 160;
constexpr std::size_t tab_title_scalars = 100;

bool is_target_id(std::string_view id) {
  if (id.empty() || id.size() > max_target_id) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<Version> Version::from_json(std::string_view body) { return common::json::from_text<Version>(body); }

std::vector<Installation> installations() {
  // Each check matches the executable's file name, which is the last part of
  // the path; the /usr/bin/chromium wrapper script is never a candidate.
  return {
      place(chrome, "/usr/lib/chromium/chromium", "chromium"),
      place(chrome, "/opt/google/chrome/chrome", "chrome"),
      place(edge, "/opt/microsoft/msedge/msedge", "msedge"),
  };
}

std::vector<Installation> windows_installations(const Environment& environment) {
  const std::string home = environment("USERPROFILE").value_or("");
  std::vector<Installation> out;
  for (const Row* row : {&chrome, &edge}) {
    const std::string below = row == &chrome ? "Google/Chrome/Application/chrome.exe"
                                             : "Microsoft/Edge/Application/msedge.exe";
    const std::string bases[] = {
        environment("ProgramFiles").value_or("C:/Program Files"),
        environment("ProgramFiles(x86)").value_or("C:/Program Files (x86)"),
        environment("LOCALAPPDATA").value_or(home + "/AppData/Local"),
    };
    for (const auto& base : bases) out.push_back(place(*row, std::filesystem::path(base) / below, row->windows_exe));
  }
  return out;
}

std::vector<std::string> launch_arguments(std::uint16_t port, std::optional<std::uint16_t> inspector,
                                          std::optional<std::string> profile) {
  std::vector<std::string> out{"--remote-debugging-port=" + std::to_string(port),
                               "--remote-debugging-address=127.0.0.1"};
  if (inspector) out.push_back("--inspect=127.0.0.1:" + std::to_string(*inspector));
  if (profile) {
    out.push_back("--user-data-dir=" + *profile);
    out.push_back("--no-first-run");
    out.push_back("--no-default-browser-check");
  }
  return out;
}

Result<common::net::Url> check_web_link(std::string_view link) {
  if (common::text::utf16_length(link) > max_link_units) return Error(std::string(link_too_long));
  auto url = common::net::Url::parse(link);
  if (!url.ok()) return std::move(url).error();
  if ((url->scheme() != "http" && url->scheme() != "https") || !url->username().empty() ||
      !url->password().empty() || !url->has_host())
    return Error(std::string(link_not_web));
  return url;
}

Result<void> check_page_target(std::string_view address, std::uint16_t port, std::string_view id) {
  auto url = common::net::Url::parse(address);
  if (!url.ok()) return std::move(url).error();
  if (!is_target_id(id)) return Error(std::string(invalid_target_id));
  if (url->scheme() != "ws" || url->host() != "127.0.0.1" || url->port() != port ||
      url->path() != "/devtools/page/" + std::string(id) || !url->username().empty() || !url->password().empty() ||
      url->query() || url->fragment())
    return Error(std::string(not_verified_port));
  return common::ok();
}

Result<Tab> tab_debug_address(const platform::Process& identity, Target target) {
  if (!target.web_socket_debugger_url) return Error(std::string(no_debug_address));
  ORVELLA_TRY(check_page_target(*target.web_socket_debugger_url, identity.port, target.id));
  return Tab{std::move(target.id), std::string(common::text::cut_to_scalars(target.title, tab_title_scalars)),
             std::move(*target.web_socket_debugger_url), identity};
}

Result<std::optional<Tab>> page_tab(const platform::Process& identity, Target target) {
  if (target.url != "about:blank" && !check_web_link(target.url).ok()) return std::optional<Tab>();
  auto tab = tab_debug_address(identity, std::move(target));
  if (!tab.ok()) return std::move(tab).error();
  return std::optional<Tab>(std::move(*tab));
}

Result<std::vector<Tab>> collect_page_tabs(const platform::Process& identity, std::vector<Target> targets,
                                           bool filter_links) {
  std::vector<Tab> out;
  for (auto& target : targets) {
    if (filter_links) {
      auto tab = page_tab(identity, std::move(target));
      if (!tab.ok()) return std::move(tab).error();
      if (*tab) out.push_back(std::move(**tab));
    } else {
      auto tab = tab_debug_address(identity, std::move(target));
      if (!tab.ok()) return std::move(tab).error();
      out.push_back(std::move(*tab));
    }
  }
  return out;
}

}  // namespace bridge::browser
