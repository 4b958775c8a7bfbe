// Key items of a controller's input events (names in several vocabularies, or
// virtual-key numbers) turned into virtual-key codes.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace tandry_platform {

// The virtual-key code of one item of an event's `key` list; nothing when the
// item names no key. Names are trimmed and compared with ASCII letters lowered.
std::optional<std::uint16_t> key_code(const nlohmann::json& item);

}  // namespace tandry_platform
