// The browser module's fixed knowledge and pure checks: the supported
// browsers and where they are looked for, the launch arguments of a
// debuggable Chromium-family program, the rule for web links, the rule that a
// page address belongs to a verified port, and turning list entries into tabs.
// The controlled browser's /json/version is read as Version here; its
// /json/list as devtools::BrowserTarget.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/formats/members.hpp"
#include "bridge/sources/devtools/target.hpp"
#include "bridge/sources/platform.hpp"
#include "bridge/sources/verified_application.hpp"
#include "common/net/url.hpp"

namespace bridge::browser {

struct Version {
  std::string web_socket_debugger_url;

  static common::Result<Version> from_json(std::string_view body);

  friend bool operator==(const Version&, const Version&) = default;
};
constexpr auto describe(common::json::For<Version>) {
  using namespace common::json;
  return record<Version>("Version", required("webSocketDebuggerUrl", &Version::web_socket_debugger_url))
      .skip_unknown();
}

using Target = devtools::BrowserTarget;
// A tab of the controlled browser, with the process it was read from.
using Tab = applications::TabEntry;

// One place where one supported browser may be installed.
struct Installation {
  std::filesystem::path executable;
  std::string id;           // also the profile folder's name
  std::string title;
  std::string windows_exe;  // the executable's file name, which the check matches
  std::string signer;
  std::string mac_bundle;
  std::string mac_team;

  friend bool operator==(const Installation&, const Installation&) = default;
};

// Reads one environment variable: none when unset or not valid UTF-8.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The places of this computer, in the order they are tried: Chrome as the
// distribution's Chromium and as Google's package, then Edge.
std::vector<Installation> installations();
// The six places of the Windows layout below ProgramFiles, ProgramFiles(x86)
// and LOCALAPPDATA (or USERPROFILE/AppData/Local), Chrome's three then Edge's.
std::vector<Installation> windows_installations(const Environment& environment);

// "--remote-debugging-port=<port>", "--remote-debugging-address=127.0.0.1",
// then "--inspect=127.0.0.1:<inspector>" when given, then with a profile
// "--user-data-dir=<profile>", "--no-first-run", "--no-default-browser-check".
std::vector<std::string> launch_arguments(std::uint16_t port, std::optional<std::uint16_t> inspector,
                                          std::optional<std::string> profile);

inline constexpr std::string_view link_too_long = "网页链接过长。";
inline constexpr std::string_view link_not_web = "只支持 HTTP/HTTPS 网页链接。";
inline constexpr std::string_view not_verified_port = "页面不属于已核验的应用端口。";
inline constexpr std::string_view invalid_target_id = "invalid target id";
inline constexpr std::string_view no_debug_address = "browser tab has no debug address";

// An http or https link with a host and no user information, at most 16,384
// UTF-16 units long. The caller goes on with the parsed URL's serialisation.
common::Result<common::net::Url> check_web_link(std::string_view link);

// `address` is ws://127.0.0.1:<port>/devtools/page/<id> exactly, and `id` is
// 1 to 160 ASCII letters, digits and "-".
common::Result<void> check_page_target(std::string_view address, std::uint16_t port, std::string_view id);

// The tab of one list entry read from the browser process `identity`.
common::Result<Tab> tab_debug_address(const platform::Process& identity, Target target);
// The same for the window observer: "about:blank" and web links only; any
// other entry is left out (none).
common::Result<std::optional<Tab>> page_tab(const platform::Process& identity, Target target);
// Every entry, in order; with `filter_links`, through page_tab. The first
// failure ends it.
common::Result<std::vector<Tab>> collect_page_tabs(const platform::Process& identity, std::vector<Target> targets,
                                                   bool filter_links);

}  // namespace bridge::browser
