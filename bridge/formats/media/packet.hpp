// One binary media packet for the viewer, as the capture builds it and the
// channel sends it: moved along, never copied.
#pragma once

#include <cstdint>
#include <vector>

namespace bridge::media {

using Packet = std::vector<std::uint8_t>;

}  // namespace bridge::media
