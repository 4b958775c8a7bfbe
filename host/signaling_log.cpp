#include "host/signaling_log.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

namespace signaling_log {

std::string line(std::string_view message, std::initializer_list<Field> fields) {
  std::string out(message);
  for (const auto& [name, value] : fields) {
    out += ' ';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

namespace {

std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
  const std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (auto existing = spdlog::get(name)) return existing;
  auto made = spdlog::default_logger()->clone(name);
  spdlog::register_logger(made);
  return made;
}

}  // namespace

void write(spdlog::level::level_enum level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  auto logger = logger_for(target);
  if (!logger->should_log(level)) return;
  logger->log(level, "{}", line(message, fields));
}

}  // namespace signaling_log
