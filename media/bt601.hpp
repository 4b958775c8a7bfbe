// The BT.601 limited-range matrix of the BGRA to I420 conversion, in the
// integer form both kernels compute bit for bit:
//   Y = ((66 R + 129 G + 25 B + 128) >> 8) + 16                  per pixel
//   U = ((-38 R - 74 G + 112 B + 128) >> 8) + 128                per 2x2 block,
//   V = ((112 R - 94 G - 18 B + 128) >> 8) + 128                 from its rounded mean
// and the 2x2 block the plain way. Included by the AVX2 unit too: the
// functions here have internal linkage, so no copy built with -mavx2 stands in
// for the plain one elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>

namespace media::bt601 {

struct Weights {
  int r, g, b;
};
inline constexpr Weights luma_weights{66, 129, 25};
inline constexpr Weights u_weights{-38, -74, 112};
inline constexpr Weights v_weights{112, -94, -18};
inline constexpr int luma_offset = 16;
inline constexpr int chroma_offset = 128;
inline constexpr int rounding = 128;  // half of the >> 8

// The weights as the bytes of one BGRA pixel (B, G, R, then 0 for A), for a
// byte-wise multiply.
constexpr std::uint32_t bgra_bytes(Weights w) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(w.b)) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(w.g)) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(w.r)) << 16;
}

// Inlined wherever they are used, as the kernels' inner loops need them.
namespace {

[[gnu::always_inline]] inline int weigh(Weights w, int b, int g, int r) { return w.r * r + w.g * g + w.b * b + rounding; }

[[gnu::always_inline]] inline std::uint8_t luma(int b, int g, int r) {
  return static_cast<std::uint8_t>((weigh(luma_weights, b, g, r) >> 8) + luma_offset);
}

// Two rows of a BGRA picture, the two luma rows they give and the chroma
// rows of their 2x2 blocks.
struct RowPair {
  const std::uint8_t* a;
  const std::uint8_t* b;
  std::uint8_t* ya;
  std::uint8_t* yb;
  std::uint8_t* u;
  std::uint8_t* v;
};

// Rows `row` and `row + 1` of a `width` pixels wide picture and of its I420
// planes y, u and v.
[[gnu::always_inline]] inline RowPair row_pair(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width,
                                               std::uint8_t* y, std::uint8_t* u, std::uint8_t* v, std::uint32_t row) {
  const std::size_t cw = width / 2;
  const std::uint8_t* a = bgra + row * stride;
  std::uint8_t* ya = y + static_cast<std::size_t>(row) * width;
  return {a, a + stride, ya, ya + width, u + (row / 2) * cw, v + (row / 2) * cw};
}

// The 2x2 block starting at pixel `x` of a row pair: four luma values, one U
// and one V (at x / 2).
[[gnu::always_inline]] inline void block(const RowPair& r, std::uint32_t x) {
  const std::uint8_t* p00 = r.a + 4 * x;
  const std::uint8_t* p01 = p00 + 4;
  const std::uint8_t* p10 = r.b + 4 * x;
  const std::uint8_t* p11 = p10 + 4;
  r.ya[x] = luma(p00[0], p00[1], p00[2]);
  r.ya[x + 1] = luma(p01[0], p01[1], p01[2]);
  r.yb[x] = luma(p10[0], p10[1], p10[2]);
  r.yb[x + 1] = luma(p11[0], p11[1], p11[2]);
  const int bb = (p00[0] + p01[0] + p10[0] + p11[0] + 2) >> 2;
  const int gg = (p00[1] + p01[1] + p10[1] + p11[1] + 2) >> 2;
  const int rr = (p00[2] + p01[2] + p10[2] + p11[2] + 2) >> 2;
  r.u[x / 2] = static_cast<std::uint8_t>((weigh(u_weights, bb, gg, rr) >> 8) + chroma_offset);
  r.v[x / 2] = static_cast<std::uint8_t>((weigh(v_weights, bb, gg, rr) >> 8) + chroma_offset);
}

}  // namespace
}  // namespace media::bt601
