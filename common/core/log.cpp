#include "common/core/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <map>
#include <mutex>

#include "common/core/text.hpp"

namespace common::log {
namespace {

std::optional<Level> level_named(std::string_view text) {
  const std::string t = common::text::ascii_lower(text);
  if (t == "trace") return Level::Trace;
  if (t == "debug") return Level::Debug;
  if (t == "info") return Level::Info;
  if (t == "warn" || t == "warning") return Level::Warn;
  if (t == "error") return Level::Error;
  if (t == "off") return Level::Off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  return true;
}

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    default: return spdlog::level::off;
  }
}

struct State {
  std::mutex mutex;
  bool started = false;
  Filter filter = *Filter::parse(kDefaultFilter);
  std::shared_ptr<spdlog::sinks::sink> sink;
};

State& state() {
  static State s;
  return s;
}

// The lowest level the filter lets through for `target`.
spdlog::level::level_enum threshold(const Filter& f, std::string_view target) {
  for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error})
    if (f.enabled(target, l)) return to_spd(l);
  return spdlog::level::off;
}

// Loggers live in spdlog's registry under their target, so that every part of
// the host that logs through spdlog shares the sink, the layout and the filter.
std::shared_ptr<spdlog::logger> make_logger(State& s, const std::string& target) {
  auto l = std::make_shared<spdlog::logger>(target, s.sink);
  l->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5!l%$ %n: %v", spdlog::pattern_time_type::utc);
  l->set_level(threshold(s.filter, target));
  l->flush_on(spdlog::level::trace);
  return l;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find(',', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = common::text::trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = level_named(item)) f.fallback_ = *l;
      else if (valid_target(item)) f.directives_.emplace_back(std::string(item), Level::Trace);
      else return std::nullopt;
      continue;
    }
    const std::string_view target = item.substr(0, eq);
    const auto level = level_named(item.substr(eq + 1));
    if (!level || !valid_target(target)) return std::nullopt;
    f.directives_.emplace_back(std::string(target), *level);
  }
  return f;
}

bool Filter::enabled(std::string_view target, Level level) const {
  std::size_t best = 0;
  std::optional<Level> chosen;
  for (const auto& [t, l] : directives_) {
    const bool covers = target == t || (target.size() > t.size() + 1 && target.substr(0, t.size()) == t &&
                                        target.substr(t.size(), 2) == "::");
    if (covers && t.size() >= best) {
      best = t.size();
      chosen = l;
    }
  }
  if (!chosen) chosen = fallback_;
  return chosen && *chosen != Level::Off && level >= *chosen;
}

void init(const std::optional<std::string>& filter_text, bool colour) {
  init(filter_text, std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colour ? spdlog::color_mode::always
                                                                                 : spdlog::color_mode::never));
}

void init(const std::optional<std::string>& filter_text, std::shared_ptr<spdlog::sinks::sink> sink) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.started) return;
  s.started = true;
  if (filter_text) {
    if (auto f = Filter::parse(*filter_text)) s.filter = *f;
  }
  s.sink = std::move(sink);
  for (const char* target : {kHost, kIdentity, kPeerSession, kMedia, kPlatform}) {
    spdlog::drop(target);
    spdlog::register_logger(make_logger(s, target));
  }
  // Lines written through spdlog's default logger (a failed task's, for one) get the bare-level part of the filter.
  auto fallback = make_logger(s, "");
  fallback->set_level(threshold(s.filter, "\x01"));
  spdlog::set_default_logger(fallback);
}

bool enabled(std::string_view target, Level level) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.started && s.filter.enabled(target, level);
}

namespace {

std::shared_ptr<spdlog::logger> logger_locked(State& s, std::string_view target) {
  const std::string name(target);
  auto found = spdlog::get(name);
  if (!found) {
    found = make_logger(s, name);
    spdlog::register_logger(found);
  }
  return found;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.started) return nullptr;
  return logger_locked(s, target);
}

std::shared_ptr<spdlog::logger> nearest(std::string_view target) {
  std::string name(target);
  for (;;) {
    if (auto found = spdlog::get(name)) return found;
    const auto cut = name.rfind("::");
    if (cut == std::string::npos) return nullptr;
    name.resize(cut);
  }
}

std::shared_ptr<spdlog::logger> untargeted() { return spdlog::default_logger(); }

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
  auto& s = state();
  std::shared_ptr<spdlog::logger> found;
  {
    std::lock_guard lock(s.mutex);
    if (!s.started || !s.filter.enabled(target, level)) return;
    found = logger_locked(s, target);
  }
  std::string line(message);
  for (const auto& [name, value] : fields) {
    line += ' ';
    line += name;
    line += '=';
    line += value;
  }
  found->log(to_spd(level), "{}", line);
}

}  // namespace common::log
