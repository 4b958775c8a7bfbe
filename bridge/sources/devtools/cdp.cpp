#include "bridge/sources/devtools/cdp.hpp"

namespace bridge::cdp {

common::Result<Event> Event::from_json_value(Value value) {
  return common::json::from_value<Event>(std::move(value));
}

std::vector<std::uint64_t> execution_context_ids(std::span<const Event> events) {
  std::vector<std::uint64_t> ids;
  for (const auto& e : events) {
    if (e.method != "Runtime.executionContextCreated" || !e.params.is_object()) continue;
    auto context = e.params.find("context");
    if (context == e.params.end() || !context->is_object()) continue;
    auto id = context->find("id");
    if (id == context->end() || !id->is_number_unsigned()) continue;
    ids.push_back(id->get<std::uint64_t>());
  }
  return ids;
}

}  // namespace bridge::cdp
