#pragma once

#include <cstdint>
#include <vector>

namespace media {

// One encoder output: the bytes of a frame (empty when the encoder produced nothing)
// and whether it is a key frame.
struct EncodedData {
  std::vector<std::uint8_t> data;
  bool is_keyframe = false;
};

// Bytes of an I420 picture of the given size: Y, then U and V of (w*h)/4 each.
inline std::size_t i420_size(std::uint32_t width, std::uint32_t height) {
  const std::size_t luma = static_cast<std::size_t>(width) * height;
  return luma + 2 * (luma / 4);
}

// The cores the calling thread may run on (its affinity mask); 0 when unknown.
unsigned available_parallelism();
// Threads for a software encoder: one below 640x360, else the available cores within 2..4.
std::uint32_t encoder_threads(std::uint64_t pixels);

}  // namespace media
