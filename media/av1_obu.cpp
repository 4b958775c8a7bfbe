#include <limits>

#include "media/convert.hpp"

namespace media {

bool av1_is_keyframe(std::span<const std::uint8_t> data) {
  const std::size_t len = data.size();
  std::size_t pos = 0;
  while (pos < len) {
    const std::uint8_t header = data[pos];
    if (header & 0x80) return false;
    const unsigned type = (header >> 3) & 0x0F;
    std::size_t payload = pos + 1;
    if (header & 0x04) {
      if (payload >= len) return false;
      ++payload;
    }
    if (type == 1) return true;
    std::uint64_t size = 0;
    if (header & 0x02) {
      for (int i = 0; i < 8; ++i) {
        if (payload >= len) return false;
        const std::uint8_t b = data[payload++];
        size |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) break;
      }
    } else {
      size = len - payload;
    }
    if ((type == 3 || type == 6) && size > 0 && payload < len && data[payload] <= 31) return true;
    if (size > std::numeric_limits<std::size_t>::max() - payload) return false;
    const std::size_t next = payload + static_cast<std::size_t>(size);
    if (next > len) return false;
    pos = next;
  }
  return false;
}

}  // namespace media
