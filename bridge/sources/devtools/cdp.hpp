// The envelope of every DevTools protocol message that is not a command's response.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bridge/formats/members.hpp"

namespace bridge::cdp {

using common::json::Value;

struct Event {
  std::string method;
  Value params;  // left out: null

  // Reads an event from a parsed message, taking the value over; members other
  // than these are skipped.
  static common::Result<Event> from_json_value(Value value);

  friend bool operator==(const Event&, const Event&) = default;
};
constexpr auto describe(common::json::For<Event>) {
  using namespace common::json;
  return record<Event>("Event", required("method", &Event::method), defaulted("params", &Event::params))
      .skip_unknown();
}

// The ids of the execution contexts that "Runtime.executionContextCreated"
// events announce, in queue order; events without a usable id are dropped.
std::vector<std::uint64_t> execution_context_ids(std::span<const Event> events);

}  // namespace bridge::cdp
