// The host program as the desktop's sidecar (module tandry): finding it, starting it for one
// session with the session's lock, reading its connection record, asking it
// for stream links, and one-shot runs of it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bridge/sources/host_program.hpp"
#include "common/core/error.hpp"
#include "common/core/files.hpp"
#include "common/core/time.hpp"
#include "common/net/url.hpp"
#include "common/process/process.hpp"

namespace bridge::tandry {

using host_program::Connection;
using host_program::Link;

// The host program's file name.
inline constexpr std::string_view host_program_name = "OrvellaHost";
inline constexpr std::string_view working_folder_name = "tandry";
inline constexpr std::string_view lock_file_name = "bridge-host.lock";
inline constexpr std::string_view personal_prefix = "personal_";
// Where the service origin may be given.
inline constexpr const char* origin_variable = "ORVELLA_TANDRY_URL";
// The origin used when the variable is not set.
inline constexpr std::string_view default_origin = "https://tandry.orvella.com";
inline constexpr std::size_t link_limit = 4096;
inline constexpr std::size_t host_output_limit = 4 * 1024 * 1024;

namespace text {
inline constexpr std::string_view origin_not_https = "Tandry 服务地址必须为 HTTPS 来源地址。";
inline constexpr std::string_view no_home = "缺少当前用户的主目录，无法确定画面连接记录。";
inline constexpr std::string_view host_missing = "安装包缺少画面程序，请重新安装完整安装包。";
inline constexpr std::string_view lock_held = "当前用户的另一个连接程序正在使用画面服务，请先关闭对应画面。";
inline constexpr std::string_view started_by_hand =
    "当前用户已手动启动画面程序。请先在电脑上正常退出该程序，再重新请求画面；当前连接不会接管或关闭它。";
inline constexpr std::string_view start_failed = "画面程序启动失败，请检查安装与系统权限。";
inline constexpr std::string_view start_timed_out = "画面程序启动超时，未生成本次连接记录，请重试。";
inline constexpr std::string_view exited_early = "画面程序在启动完成前退出，请重试。";
inline constexpr std::string_view link_invalid = "画面连接地址无效。";
inline constexpr std::string_view link_foreign = "画面连接地址不在允许的服务内。";
inline constexpr std::string_view cannot_execute = "画面程序无法执行。";
inline constexpr std::string_view not_ready = "画面程序未就绪，请检查程序运行及系统屏幕录制、辅助功能权限。";
inline constexpr std::string_view list_timed_out = "查询应用窗口超时（60 秒），请稍后重试。";
inline constexpr std::string_view link_timed_out = "生成画面连接超时，请重试。";
inline constexpr std::string_view printed_link_invalid = "返回的画面连接记录无效。";
inline constexpr std::string_view no_record = "画面程序尚未就绪。";
inline constexpr std::string_view link_mismatch = "画面连接已过期或与当前请求不匹配，请重试。";
inline constexpr std::string_view link_parameters = "画面连接参数无效。";
inline constexpr std::string_view only_app_links = "只能固定应用流窗口。";
}  // namespace text

// Time limits of the sidecar; the defaults are the product's, tests shorten them.
struct SidecarSettings {
  std::chrono::milliseconds start_deadline = std::chrono::seconds(15);
  std::chrono::milliseconds poll_interval = std::chrono::milliseconds(100);
  std::chrono::milliseconds link_time_limit = std::chrono::seconds(20);
  std::chrono::milliseconds list_time_limit = std::chrono::seconds(60);
  // How long a stop waits for the host to end on its own once its input is closed: the host's own
  // bound of 5 s for closing its sessions, its last release of held input (at most 0.5 s) and a
  // little room. A host still running then is killed.
  std::chrono::milliseconds stop_limit = std::chrono::seconds(6);
};
SidecarSettings& sidecar_settings();

// The per-session state of the sidecar. Dropping it kills a running sidecar
// and releases the lock.
struct HostLink {
  HostLink(std::filesystem::path host_program, std::filesystem::path working_folder,
           std::filesystem::path record_path, bool personal_device);
  HostLink(HostLink&&) noexcept = default;
  HostLink& operator=(HostLink&&) noexcept = default;
  ~HostLink();

  std::optional<common::files::LockFile> lock;
  std::optional<common::process::Child> sidecar;
  common::UniqueFd sidecar_stdin;  // never written; its close ends the host
  std::filesystem::path host_program;
  std::filesystem::path working_folder;
  std::filesystem::path record_path;
  std::optional<Connection> held;
  bool personal_device = false;
};

// The link of one session: the host program beside us, the working folder
// under `data_dir`, the record under the user's home.
HostLink make_host_link(const std::filesystem::path& data_dir, bool personal_device);

// The connection record's path: <home>/.qv_tandry/connection.json, or the
// relative path alone when no absolute home is known.
std::filesystem::path connection_record_path();

std::filesystem::path host_executable_path();
common::Result<common::net::Url> service_origin();
// "https://host[:port]" as the three base-URL variables get it.
std::string origin_text(const common::net::Url& origin);
void set_host_env(common::process::Command& command, const common::net::Url& origin);
void push_personal_device(std::vector<std::string>& args, bool personal_device);
std::vector<std::string> sidecar_args(bool personal_device);
common::Result<void> check_installation(const HostLink& link);

boost::asio::awaitable<common::Result<void>> ensure_sidecar(HostLink& link);
// Drops the held record and ends a running sidecar the way its user would: its input is closed,
// which is the host's own stop (the keys and buttons its controllers hold are released, every
// session is closed so that each controller sees it end, and the host exits with status 0); a host
// that has not ended within `stop_limit` is killed. Then the lock is released.
boost::asio::awaitable<void> stop_sidecar(HostLink& link);

// Reads connection.json: none when missing, too large, not a record or not valid.
common::Result<std::optional<Connection>> read_connection_record(const std::filesystem::path& path,
                                                                 const common::net::Url& origin);
bool is_valid(const Connection& record, const common::net::Url& origin);
bool is_fresh(const Connection& record, common::time::SystemTime launch, const common::net::Url& origin);

common::Result<common::net::Url> check_link_url(std::string_view link, const common::net::Url& origin);
common::Result<common::net::Url> validate_link(std::string_view link);

// One run of the host program to its end: its stdout as text.
boost::asio::awaitable<common::Result<std::string>> run_host_command(const HostLink& link,
                                                                     std::vector<std::string> args,
                                                                     std::chrono::milliseconds limit);
std::vector<std::string> print_link_args(bool personal_device, std::string_view mode,
                                         const std::optional<std::string>& application);

// The link query: the sidecar ensured, the host asked for the link of `mode`
// ("screen", or "app" with the application's name), the link checked against
// the service and the held record. The accepted link's text.
boost::asio::awaitable<common::Result<std::string>> query_link(HostLink& link, std::string mode,
                                                               std::optional<std::string> application);

common::Result<std::string> pin_window_link(std::string_view link, std::string_view window);

}  // namespace bridge::tandry
