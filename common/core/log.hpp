// The one log front end: one text line per event on standard output (time
// stamp, level, target, message, then the fields as name=value), filtered per
// target. Every line of ours goes through it: the host's start-up, identity,
// signalling and event loop, media and the platform under their targets, and
// lines without a target (a failed task's, a pipeline's error). Host mode starts
// it; before that nothing with a target is written, so the one-shot modes never
// log.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace common::log {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

inline constexpr const char* kHost = "tandry_host";
inline constexpr const char* kIdentity = "tandry_host::identity";
inline constexpr const char* kPeerSession = "tandry_host::peer_session";
inline constexpr const char* kMedia = "tandry_media";
inline constexpr const char* kPlatform = "tandry_platform";

// The filter used when the filter variable is unset or does not parse.
inline constexpr const char* kDefaultFilter = "tandry_host=info,tandry_media=info";

// A parsed filter: "target=level" and bare "level" directives joined by ','.
class Filter {
public:
  // None when the text does not parse.
  static std::optional<Filter> parse(std::string_view text);
  // The most specific directive whose target is the event's target or one of
  // its parents ("a" covers "a::b"); a bare level covers everything else;
  // without either, nothing passes.
  bool enabled(std::string_view target, Level level) const;

private:
  std::vector<std::pair<std::string, Level>> directives_;
  std::optional<Level> fallback_;
};

// Starts logging once: the filter from `filter_text` (the default filter when
// it is absent or does not parse), colours when `colour` is set.
void init(const std::optional<std::string>& filter_text, bool colour);
// The same with every line going to `sink` instead of standard output.
void init(const std::optional<std::string>& filter_text, std::shared_ptr<spdlog::sinks::sink> sink);
bool enabled(std::string_view target, Level level);

// The logger registered under `target`, made on first use once logging has
// started (with the sink, layout and filter of the others); none before that.
std::shared_ptr<spdlog::logger> logger(std::string_view target);
// The logger registered under `target` or under its nearest parent target
// ("tandry_media" for "tandry_media::capture"), without making one; none when
// neither is.
std::shared_ptr<spdlog::logger> nearest(std::string_view target);
// The logger of lines without a target: once logging has started, it has the
// bare-level part of the filter; before, spdlog's own default (standard output).
std::shared_ptr<spdlog::logger> untargeted();

using Fields = std::initializer_list<std::pair<std::string_view, std::string_view>>;
void write(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::Error, target, message, fields);
}

}  // namespace common::log
