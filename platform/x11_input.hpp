// The InputBackend of this desktop: XTest on a connection of its own, with
// virtual-key codes mapped to X keysyms through one table.
#pragma once

#include <memory>
#include <optional>

#include "common/core/error.hpp"
#include "platform/input.hpp"

namespace tandry_platform {

// The X keysym a virtual-key code stands for; none for a code without one.
std::optional<std::uint32_t> keysym_of_virtual_key(std::uint16_t vk);

// How many wheel clicks one event sends at most (|delta| / 120 clicks).
inline constexpr std::int64_t kMaxWheelClicks = 1000;

// XTest input on the display named by DISPLAY. Use it from one thread.
common::Result<std::unique_ptr<InputBackend>> open_x11_input();

}  // namespace tandry_platform
