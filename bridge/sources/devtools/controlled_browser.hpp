// The program's own browser for opening web links: a Chrome or Edge started
// with a private profile below the capture's folder and a DevTools port on
// 127.0.0.1, adopted only after the installation check has proved the
// executable, the profile and the port, and checked again before every use.
// A browser started here ends with the state that started it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bridge/sources/devtools/browser.hpp"
#include "bridge/sources/devtools/cdp.hpp"
#include "bridge/sources/platform.hpp"
#include "bridge/sources/verified_application.hpp"
#include "common/core/fd.hpp"
#include "common/process/process.hpp"

namespace bridge::browser {

inline constexpr std::string_view not_started = "受控浏览器尚未启动。";
inline constexpr std::string_view identity_changed = "受控浏览器身份已变化。";
inline constexpr std::string_view profile_is_link = "浏览器资料目录不能是链接。";
inline constexpr std::string_view no_installation = "未找到可核验的 Google Chrome 或 Microsoft Edge 安装。";
inline constexpr std::string_view running_without_port = "应用已运行但没有可接入的调试接口，请正常退出应用后重新打开。";
inline constexpr std::string_view no_executable = "未找到可核验的应用安装。";
inline constexpr std::string_view port_mismatch = "应用启动端口与当前实例不匹配，已拒绝接入。";
inline constexpr std::string_view not_ready = "应用已启动，但调试接口尚未就绪，请稍后重试。";
inline constexpr std::string_view address_not_ours = "浏览器调试地址不属于此进程。";
inline constexpr std::string_view process_changed = "浏览器进程已变化。";
inline constexpr std::string_view tab_not_created = "浏览器未确认创建标签。";
inline constexpr std::string_view tab_not_ready = "浏览器标签尚未就绪，请重试。";
inline constexpr std::string_view close_refused = "应用身份已变化，已拒绝关闭窗口。";
inline constexpr std::string_view close_unconfirmed = "窗口未确认关闭，请重试。";
inline constexpr std::string_view window_not_ours = "浏览器窗口不属于此连接。";
inline constexpr std::string_view disconnected = "浏览器已断开。";

// Time limits, polls and test settings. The defaults are the product's; the
// three test settings are empty in the product.
struct Settings {
  std::chrono::milliseconds start_limit = std::chrono::seconds(30);
  std::chrono::milliseconds start_poll = std::chrono::milliseconds(250);
  int tab_attempts = 10;
  std::chrono::milliseconds tab_poll = std::chrono::milliseconds(100);
  std::chrono::milliseconds endpoint_limit = std::chrono::seconds(3);
  cdp::Limits session;

  // Tried instead of installations() when not empty.
  std::vector<Installation> candidates;
  // Appended to the launch arguments (tests running as root add --no-sandbox).
  std::vector<std::string> extra_arguments;
  // The installation check; empty: platform::verify_application.
  applications::Verifier verify;
};

// The controlled browser of one capture. Move-only: it owns the browser it
// started, whose process group is ended when the state is dropped or starts
// another one. A state built around an adopted identity owns none.
struct ControlledBrowser {
  std::filesystem::path directory;  // the capture's folder; profiles below "browser"
  std::optional<applications::VerifiedApplication> application;
  std::optional<platform::Process> identity;
  bool used = false;  // a link was opened since identity was recorded
  std::optional<common::process::Child> child;
  Settings settings;

  explicit ControlledBrowser(std::filesystem::path directory = {}, Settings settings = {})
      : directory(std::move(directory)), settings(std::move(settings)) {}
};

// The catalog entry of the controlled browser from one installation and its
// profile folder's text.
applications::formats::CatalogEntry catalog_entry(const Installation& installation, std::string profile);

// A listener on 127.0.0.1 port 0, held until a browser is started on it, and
// the port the system chose for it.
struct ReservedPort {
  common::UniqueFd socket;
  std::uint16_t port = 0;
};
common::Result<ReservedPort> reserve_port();

// Opens `link` in a new tab, starting (or adopting) the browser first when
// needed, and returns the new tab.
boost::asio::awaitable<common::Result<Tab>> handle_operation(std::string link, ControlledBrowser& browser);

// The browser's targets of type "page", in the endpoint's order, after proving
// that the recorded process still runs.
boost::asio::awaitable<common::Result<std::vector<Target>>> list_tabs(ControlledBrowser& browser);

// A session on the browser-level endpoint, once the endpoint is proved to be
// the recorded process's. The caller closes it.
boost::asio::awaitable<common::Result<cdp::CdpSession>> verify_endpoint(const ControlledBrowser& browser);

// Does `tab` still belong to this browser and its current process?
boost::asio::awaitable<common::Result<void>> check_window_owner(ControlledBrowser& browser, const Tab& tab);

// The tabs of a listing of this browser (its recorded identity), link filter
// on, as the window observer wants them.
common::Result<std::vector<Tab>> collect_page_tabs(const ControlledBrowser& browser, std::vector<Target> targets);

}  // namespace bridge::browser
