// Turning what a controller names (a source id, a resume token, a mode, an
// application keyword) into one capture source from a fresh listing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"
#include "platform/capture_sources.hpp"

namespace tandry_platform {

inline constexpr std::string_view kNothingFoundText = "未找到目标窗口或屏幕，请刷新流列表重试";
inline constexpr std::string_view kNoAppKeywordText = "未指定目标应用标识，请检查连接链接";
inline constexpr std::string_view kNoScreenText = "未检测到可用的显示器画面源";
// The keyword goes between the corner brackets.
std::string no_app_window_text(std::string_view keyword);

struct TargetRequest {
  std::optional<std::string> id;
  std::optional<std::string> resume_token;
  std::optional<std::string> mode;  // "screen" or "app", any case
  std::optional<std::string> app;   // application keyword
};

// Resolution changes nothing on the desktop; waking is the caller's next step.
common::Result<CaptureTarget> resolve_target(Desktop& desktop, const TargetRequest& request);
common::Result<CaptureTarget> resolve_target_simple(Desktop& desktop, const std::optional<std::string>& id,
                                                    const std::optional<std::string>& resume_token);

// The keyword search over a listing: an exact process name, then a contained
// one, then a title, each with full Unicode lower-casing.
std::optional<CaptureTarget> match_keyword(const std::vector<CaptureTarget>& sources, std::string_view keyword);

}  // namespace tandry_platform
