#include "bridge/formats/stream_apps.hpp"

namespace bridge::stream_apps {

Value to_value(ApplicationKind kind) { return common::json::to_value(kind); }

common::Result<std::vector<Application>> Application::list_from_json(std::string_view reply) {
  return common::json::from_text<std::vector<Application>>(members::script_reply(reply));
}

std::string Application::list_to_json(const std::vector<const Application*>& applications) {
  std::string out = "[";
  for (std::size_t i = 0; i < applications.size(); ++i) {
    if (i) out += ',';
    out += applications[i]->serialize();
  }
  out += ']';
  return out;
}

std::string Application::serialize() const { return common::json::to_text(*this); }

}  // namespace bridge::stream_apps
