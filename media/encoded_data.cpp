#include "media/encoded_data.hpp"

#include <algorithm>
#include <thread>

namespace media {

std::uint32_t encoder_threads(std::uint64_t pixels) {
  if (pixels < 230'400) return 1;
  const unsigned cores = std::thread::hardware_concurrency();
  if (cores == 0) return 2;
  return std::clamp<std::uint32_t>(cores, 2, 4);
}

}  // namespace media
