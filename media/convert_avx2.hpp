// Entry points of the AVX2 translation unit. Call only when cpu_has_avx2() is true.
#pragma once

#include <cstddef>
#include <cstdint>

namespace media::avx2 {

void bgra_to_i420(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width,
                  std::uint32_t height, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v);
void average_2x2_row(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t width,
                     std::uint8_t* out);
void interleave_uv(const std::uint8_t* u, const std::uint8_t* v, std::size_t count,
                   std::uint8_t* out);

}  // namespace media::avx2
