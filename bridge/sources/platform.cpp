#include "bridge/sources/platform.hpp"

namespace bridge::platform {

std::string Process::to_json() const { return common::json::to_text(*this); }

common::Result<std::optional<Process>> Process::from_json(std::string_view reply) {
  return common::json::from_text<std::optional<Process>>(members::script_reply(reply));
}

common::Result<Observation> Observation::from_json(std::string_view reply) {
  return common::json::from_text<Observation>(members::script_reply(reply));
}

std::string process_ids_to_json(std::span<const std::uint32_t> pids) {
  std::string out = "[";
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(pids[i]);
  }
  out += ']';
  return out;
}

}  // namespace bridge::platform
