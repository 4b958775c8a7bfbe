#include "bridge/formats/applications.hpp"

#include <algorithm>
#include <array>

#include "common/core/text.hpp"

namespace bridge::applications::formats {

std::string CatalogEntry::serialize() const { return common::json::to_text(*this); }

common::Result<std::optional<Identity>> Identity::from_json(std::string_view reply) {
  return common::json::from_text<std::optional<Identity>>(members::script_reply(reply));
}

namespace {

// The organisation attribute of a signing certificate's subject: first, or after
// a comma and optional white space, and followed by a comma or the end. A value
// holding a comma is written in double quotes.
constexpr std::string_view tencent_signer =
    R"((?:^|,\s*)O=Tencent Technology \(Shenzhen\) Company Limited(?:,|$))";
constexpr std::string_view openai_signer = R"((?:^|,\s*)O="?OpenAI OpCo, LLC"?(?:,|$))";

}  // namespace

std::vector<CatalogEntry> catalog() {
  std::vector<CatalogEntry> entries;
  entries.push_back({"workbuddy", "WorkBuddy", "WorkBuddy.exe", std::string(tencent_signer), {},
                     {"com.tencent.workbuddy.mac"}, "FN2V63AD2J", std::nullopt, std::nullopt});
  entries.push_back({"chatgpt",
                     "ChatGPT",
                     "ChatGPT.exe",
                     std::string(openai_signer),
                     {{"OpenAI.Codex", "OpenAI.Codex_2p2nqsd0c76g0"},
                      {"OpenAI.ChatGPT-Desktop", "OpenAI.ChatGPT-Desktop_2p2nqsd0c76g0"}},
                     {"com.openai.codex", "com.openai.chat"},
                     "2DC432GLL2",
                     std::nullopt,
                     std::nullopt});
  entries.push_back({"workbuddy-ai", "WorkBuddy AI", "WorkBuddyAI.exe", std::string(tencent_signer), {}, {}, "",
                     std::nullopt, std::nullopt});
  return entries;
}

std::vector<std::string> linux_names(std::string_view windows_exe) {
  std::string stem(windows_exe);
  if (stem.size() >= 4 && common::text::ascii_lower(std::string_view(stem).substr(stem.size() - 4)) == ".exe")
    stem.resize(stem.size() - 4);
  std::vector<std::string> names;
  for (std::string name : {std::string(windows_exe), stem, common::text::ascii_lower(stem)})
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  return names;
}

bool is_known_app_name(std::string_view name) {
  static constexpr std::array<std::string_view, 42> known = {
      "mail",        "edge",          "lark",          "ding",          "codex",       "email",
      "gmail",       "wecom",         "claude",        "google",        "谷歌",        "chrome",
      "folder",      "邮件",          "邮箱",          "msedge",        "feishu",      "飞书",
      "wxwork",      "wechat",        "weixin",        "微信",          "钉钉",        "chatgpt",
      "firefox",     "explorer",      "dingtalk",      "workbuddy",     "文件夹",      "google mail",
      "orvella",     "wechat work",   "workbuddy ai",  "企业微信",      "file explorer", "google chrome",
      "microsoft edge", "谷歌浏览器", "邮件和日历",    "资源管理器",    "mozilla firefox", "文件资源管理器"};
  const std::string_view trimmed = common::text::trim(name);
  if (trimmed.empty()) return false;
  std::string lower = common::text::ascii_lower(trimmed);
  if (lower.size() >= 4 && lower.ends_with(".exe")) lower.resize(lower.size() - 4);
  return std::find(known.begin(), known.end(), lower) != known.end();
}

}  // namespace bridge::applications::formats
