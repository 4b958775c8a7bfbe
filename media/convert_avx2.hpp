// Entry points of the AVX2 translation unit. Call only when cpu_has_avx2() is true.
#pragma once

#include <cstddef>
#include <cstdint>

#include "media/column_tap.hpp"

namespace media::avx2 {

void bgra_to_i420(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width,
                  std::uint32_t height, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v);
void average_2x2_row(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t width,
                     std::uint8_t* out);
// The two passes of a bilinear row. The vertical pass blends two source rows of `bytes`
// channel bytes into 16-bit sums less 32768 (written to `blend`, 2 bytes per channel,
// little-endian); the horizontal pass weighs neighbouring pixels of that blend for
// `count` target columns (a multiple of 8), each of which must take pixels x0 and x0 + 1 (x1 = x0 + 4).
// Together they give bilinear_row's bytes: the sum is regrouped, never rounded between.
void bilinear_vertical(const std::uint8_t* r0, const std::uint8_t* r1, std::uint32_t fy,
                       std::size_t bytes, std::uint8_t* blend);
void bilinear_horizontal(const std::uint8_t* blend, const ColumnTap* columns, std::size_t count,
                         std::uint8_t* out);
void interleave_uv(const std::uint8_t* u, const std::uint8_t* v, std::size_t count,
                   std::uint8_t* out);

}  // namespace media::avx2
