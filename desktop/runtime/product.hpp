// The desktop program's fixed identity and the sentences its shell shows.
#pragma once

#include <string_view>

namespace desktop {

inline constexpr std::string_view kProductName = "Orvella";
inline constexpr std::string_view kVersion = "0.1.10";
inline constexpr std::string_view kProgramName = "orvella-bridge-desktop";
inline constexpr std::string_view kAbout = "Orvella 桌面应用";
// Names the per-user configuration folder, the launch-at-login entry and the
// single-instance name on the session bus.
inline constexpr std::string_view kAppId = "app.orvella.bridge";
// The service used when neither the command line nor the settings name one.
inline constexpr std::string_view kDefaultServer = "https://orvella.app";
// Shown for the device before an identity has named it.
inline constexpr std::string_view kDefaultName = "这台电脑";

namespace texts {
inline constexpr std::string_view kCannotStart = "无法启动 Orvella 桌面应用";
inline constexpr std::string_view kSettingsTooLarge = "桌面应用设置文件超过大小限制";
inline constexpr std::string_view kSettingsSaveFailed = "无法保存桌面应用设置";
inline constexpr std::string_view kExiting = "Orvella 正在退出。";
inline constexpr std::string_view kStopFirst = "请先停止 Orvella，再修改服务地址。";
inline constexpr std::string_view kOpenBrowserFailed = "无法打开浏览器，请手动打开 Orvella 网页。";
inline constexpr std::string_view kOpenDataFailed = "无法打开本地数据目录";
inline constexpr std::string_view kAutostartChangeFailed = "无法修改登录后启动设置";
inline constexpr std::string_view kAutostartConfirmFailed = "无法确认登录后启动设置";
inline constexpr std::string_view kAutostartReadFailed = "无法读取登录后启动设置";
inline constexpr std::string_view kMacOnly = "此权限仅适用于 macOS。";
inline constexpr std::string_view kNotPaired = "这台电脑当前没有配对，请刷新后重试。";
inline constexpr std::string_view kIdentityUnreadable = "无法读取本机电脑身份。";
inline constexpr std::string_view kServiceUnreachable = "无法连接 Orvella 服务。";
inline constexpr std::string_view kUnpairUnconfirmed = "服务端未确认解除配对，请稍后重试。";
inline constexpr std::string_view kConnectionEnded = "该连接已结束，请刷新后重试。";
inline constexpr std::string_view kNotRunning = "Orvella 未运行";
inline constexpr std::string_view kCannotDisconnect = "暂时无法断开，请稍后重试。";
}  // namespace texts

}  // namespace desktop
