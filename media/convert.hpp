// BGRA to I420/NV12 conversion (BT.601 limited range) with scaling to the encode
// size, and the AV1 keyframe test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/core/error.hpp"
#include "media/column_tap.hpp"

namespace media {

// Which kernel the converter runs; Auto picks AVX2 when the processor has it.
enum class Kernel { Auto, Scalar, Avx2 };

// Detected once per process.
bool cpu_has_avx2();

// Two-row kernels. `bgra` rows are `stride` bytes apart; Y has stride `width`, U and V
// `width / 2`. Width and height are even.
void bgra_to_i420_scalar(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width,
                         std::uint32_t height, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v);

// One row of an exact-half downscale: out pixel j averages pixels 2j, 2j+1 of rows a and b.
void average_2x2_row(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t width,
                     std::uint8_t* out, Kernel kernel = Kernel::Auto);

// Bilinear sample positions in 1/256 source pixel.
struct BilinearTap {
  std::uint32_t i0;
  std::uint32_t i1;
  std::uint32_t f;
};
BilinearTap bilinear_position(std::uint32_t t, std::uint32_t src, std::uint32_t dst);

std::vector<ColumnTap> bilinear_columns(std::uint32_t src_width, std::uint32_t dst_width);

void bilinear_row(const std::uint8_t* src, std::uint32_t src_height, std::size_t src_stride,
                  std::uint32_t y, std::uint32_t dst_height, std::span<const ColumnTap> columns,
                  std::uint8_t* out);

// Converts and scales into caller-provided planes. `scratch` is kept by the caller across
// frames. Fails when the source holds fewer than width x height x 4 bytes, when a size is 0,
// when the target size is odd, or when a plane is too small.
common::Result<void> bgra_to_i420(std::span<const std::uint8_t> pixels, std::uint32_t src_width,
                                  std::uint32_t src_height, std::uint32_t dst_width,
                                  std::uint32_t dst_height, std::span<std::uint8_t> y,
                                  std::span<std::uint8_t> u, std::span<std::uint8_t> v,
                                  std::vector<std::uint8_t>& scratch,
                                  Kernel kernel = Kernel::Auto);

// Sizes `i420` to w*h + 2*(w*h/4) (new bytes zero), then converts into it.
common::Result<void> bgra_to_i420_buffer(std::span<const std::uint8_t> pixels,
                                         std::uint32_t src_width, std::uint32_t src_height,
                                         std::uint32_t dst_width, std::uint32_t dst_height,
                                         std::vector<std::uint8_t>& i420,
                                         std::vector<std::uint8_t>& scratch,
                                         Kernel kernel = Kernel::Auto);

// Sizes `nv12` like an I420 buffer and `chroma` to 2*(w*h/4), converts with Y straight
// into `nv12` and U, V into `chroma`, then interleaves them behind Y.
common::Result<void> bgra_to_nv12(std::span<const std::uint8_t> pixels, std::uint32_t src_width,
                                  std::uint32_t src_height, std::uint32_t dst_width,
                                  std::uint32_t dst_height, std::vector<std::uint8_t>& nv12,
                                  std::vector<std::uint8_t>& chroma,
                                  std::vector<std::uint8_t>& scratch,
                                  Kernel kernel = Kernel::Auto);

// out[2k] = u[k], out[2k+1] = v[k].
void interleave_uv(const std::uint8_t* u, const std::uint8_t* v, std::size_t count,
                   std::uint8_t* out, Kernel kernel = Kernel::Auto);

// Whether one AV1 temporal unit starts a key frame (or carries a sequence header).
bool av1_is_keyframe(std::span<const std::uint8_t> data);

}  // namespace media
