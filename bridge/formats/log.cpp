#include "bridge/formats/log.hpp"

#include "common/core/log.hpp"

namespace bridge::log {
namespace {

void append_cut(std::string& out, std::string_view sentence) {
  const auto quote = sentence.find_first_of("\"`");
  if (quote == std::string_view::npos) {
    out += sentence;
    return;
  }
  out += sentence.substr(0, quote);
  out += "…";
}

}  // namespace

std::string causes(const common::Error& error) {
  std::string out;
  append_cut(out, error.message());
  for (const auto& cause : error.causes()) {
    out += ": ";
    append_cut(out, cause);
  }
  return out;
}

void failed(std::string_view target, std::string_view message, const common::Error& error) {
  if (!common::log::enabled(target, common::log::Level::Warn)) return;
  common::log::warn(target, message, {{"error", causes(error)}});
}

}  // namespace bridge::log
