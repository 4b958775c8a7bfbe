// The send routines run to their end on a channel that records what was sent. Built without the
// fuzzer's instrumentation: clang 14 cannot instrument coroutines.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/json/value_fwd.hpp"

namespace dom_frames_fuzz {

struct Sent {
  bool ok = false;
  std::uint64_t next_id = 0;
  std::vector<std::string> texts;
  std::vector<std::vector<std::uint8_t>> chunks;
};

Sent send_json(std::uint64_t id, const common::json::Value& value);
Sent send_binary(std::uint64_t id, std::span<const std::uint8_t> bytes);

}  // namespace dom_frames_fuzz
