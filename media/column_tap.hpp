// One entry of the bilinear scaler's column table. Kept apart from convert.hpp so that
// the AVX2 unit can read the table without including anything else.
#pragma once

#include <cstdint>

namespace media {

struct ColumnTap {
  std::uint64_t x0;  // byte offsets of the two source pixels
  std::uint64_t x1;
  std::uint32_t w0;  // 256 - f
  std::uint32_t w1;  // f
};

}  // namespace media
