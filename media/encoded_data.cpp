#include "media/encoded_data.hpp"

#include <sched.h>

#include <algorithm>

namespace media {

unsigned available_parallelism() {
  // The cores this process may run on (taskset, cgroup cpusets), not the machine's count.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

std::uint32_t encoder_threads(std::uint64_t pixels) {
  if (pixels < 230'400) return 1;
  const unsigned cores = available_parallelism();
  if (cores == 0) return 2;
  return std::clamp<std::uint32_t>(cores, 2, 4);
}

}  // namespace media
