#include "platform/resolve.hpp"

#include "common/core/text.hpp"
#include "platform/window_token.hpp"

namespace tandry_platform {
namespace {

namespace text = common::text;

// Trimmed; none when absent or blank.
std::optional<std::string> given(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string t(text::trim(*value));
  if (t.empty()) return std::nullopt;
  return t;
}

bool iequal(const std::optional<std::string>& a, std::string_view b) {
  return a && text::ascii_lower(*a) == text::ascii_lower(b);
}

std::string stem(const std::string& name) {
  for (std::string_view suffix : {".exe", ".app"})
    if (name.size() >= suffix.size() && name.ends_with(suffix)) return name.substr(0, name.size() - suffix.size());
  return name;
}

template <class Pred>
std::optional<CaptureTarget> first(const std::vector<CaptureTarget>& list, bool windows_only, Pred pred) {
  for (const auto& s : list)
    if (!(windows_only && s.is_screen) && pred(s)) return s;
  return std::nullopt;
}

std::optional<CaptureTarget> by_token(const std::vector<CaptureTarget>& list, const std::string& token) {
  const auto payload = window_token::decode(token);
  if (!payload) return std::nullopt;
  if (auto s = first(list, false, [&](const CaptureTarget& t) { return t.id == payload->id; })) return s;
  if (payload->kind == "screen")
    if (auto s = first(list, false, [](const CaptureTarget& t) { return t.is_screen; })) return s;
  const auto& exe = payload->executable_name;
  const auto& title = payload->title;
  if (exe && title)
    if (auto s = first(list, true, [&](const CaptureTarget& t) { return iequal(t.executable, *exe) && t.name == *title; }))
      return s;
  if (exe && !exe->empty())
    if (auto s = first(list, true, [&](const CaptureTarget& t) { return iequal(t.executable, *exe); })) return s;
  if (payload->app_name && !payload->app_name->empty())
    if (auto s = first(list, true, [&](const CaptureTarget& t) { return iequal(t.app_name, *payload->app_name); }))
      return s;
  if (title && !title->empty())
    if (auto s = first(list, true, [&](const CaptureTarget& t) { return t.name == *title; })) return s;
  return std::nullopt;
}

}  // namespace

std::string no_app_window_text(std::string_view keyword) {
  return "未检测到目标应用窗口「" + std::string(keyword) + "」，请确认应用已启动后重试";
}

std::optional<CaptureTarget> match_keyword(const std::vector<CaptureTarget>& sources, std::string_view keyword) {
  const std::string_view trimmed = text::trim(keyword);
  if (trimmed.empty()) return std::nullopt;
  const std::string form = text::to_lower(trimmed);
  const std::string key_stem = stem(form);
  auto names = [](const CaptureTarget& s) {
    std::vector<std::string> out;
    for (const auto* n : {&s.executable, &s.app_name}) {
      if (!*n) continue;
      std::string lowered = text::to_lower(text::trim(**n));
      if (!lowered.empty()) out.push_back(std::move(lowered));
    }
    return out;
  };
  auto exact = [&](const CaptureTarget& s) {
    for (const auto& n : names(s))
      if (n == form || (!key_stem.empty() && stem(n) == key_stem)) return true;
    return false;
  };
  auto contained = [&](const CaptureTarget& s) {
    for (const auto& n : names(s))
      if (n.find(form) != std::string::npos || (!key_stem.empty() && n.find(key_stem) != std::string::npos))
        return true;
    return false;
  };
  auto titled = [&](const CaptureTarget& s) { return text::to_lower(s.name).find(form) != std::string::npos; };
  if (auto s = first(sources, true, exact)) return s;
  if (auto s = first(sources, true, contained)) return s;
  return first(sources, true, titled);
}

common::Result<CaptureTarget> resolve_target(Desktop& desktop, const TargetRequest& request) {
  const auto id = given(request.id);
  const auto token = given(request.resume_token);
  const auto keyword = given(request.app);
  const auto mode_given = given(request.mode);
  const std::string mode = mode_given ? text::ascii_lower(*mode_given) : std::string();

  const bool screen_id = id && id->size() >= 7 && id->starts_with("screen:");
  if (screen_id || (!id && !token && !keyword && mode == "screen")) {
    const auto screens = list_screens(desktop);
    if (!id && !screens.empty()) return screens.front();
    if (id)
      for (const auto& s : screens)
        if (s.id == *id) return s;
  }

  const auto sources = list_capture_sources(desktop);
  if (id)
    if (auto s = first(sources, false, [&](const CaptureTarget& t) { return t.id == *id; })) return *s;
  if (token)
    if (auto s = by_token(sources, *token)) return *s;
  if (!keyword) {
    if (mode == "screen") {
      if (auto s = first(sources, false, [](const CaptureTarget& t) { return t.is_screen; })) return *s;
      return common::fail(std::string(kNoScreenText));
    }
    if (mode == "app") return common::fail(std::string(kNoAppKeywordText));
    return common::fail(std::string(kNothingFoundText));
  }
  if (auto s = match_keyword(sources, *keyword)) return *s;
  return common::fail(no_app_window_text(*keyword));
}

common::Result<CaptureTarget> resolve_target_simple(Desktop& desktop, const std::optional<std::string>& id,
                                                    const std::optional<std::string>& resume_token) {
  return resolve_target(desktop, {.id = id, .resume_token = resume_token});
}

}  // namespace tandry_platform
