// AVX2 kernels. This file alone is compiled with -mavx2; it includes nothing that
// could put AVX2 code into inline functions shared with the rest of the program
// (bt601.hpp's functions have internal linkage).
#include "media/convert_avx2.hpp"

#include <immintrin.h>

#include "media/bt601.hpp"

namespace media::avx2 {
namespace {

// Luma of 16 pixels held in two registers. G's weight 129 does not fit a signed byte,
// so the weights take the unsigned side of the byte multiply and the pixels the signed
// side, offset by -128: each 16-bit pair sum 25(B-128) + 129(G-128) and 66(R-128) fits,
// and so does their total; the bias that comes back adds the offset, the rounding and
// the +16 in one step (the sum then exceeds 32767 but stays below 65536, read unsigned).
inline __m128i luma16(__m256i a, __m256i b) {
  const __m256i weights = _mm256_set1_epi32(static_cast<int>(bt601::bgra_bytes(bt601::luma_weights)));
  const __m256i offset = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i ma = _mm256_maddubs_epi16(weights, _mm256_xor_si256(a, offset));
  const __m256i mb = _mm256_maddubs_epi16(weights, _mm256_xor_si256(b, offset));
  __m256i s = _mm256_hadd_epi16(ma, mb);  // pixels 0-3, 8-11 | 4-7, 12-15
  constexpr bt601::Weights w = bt601::luma_weights;
  constexpr int bias = (w.r + w.g + w.b) * 128 + bt601::rounding + bt601::luma_offset * 256;
  s = _mm256_srli_epi16(_mm256_add_epi16(s, _mm256_set1_epi16(static_cast<short>(bias))), 8);
  s = _mm256_permute4x64_epi64(s, 0xD8);
  return _mm_packus_epi16(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
}

// Pairs the channels of neighbouring pixels: B0 B1 G0 G1 R0 R1 A0 A1 ... per lane.
inline __m256i pair_mask() {
  return _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,
                          0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
}

// Channel sums of horizontal pixel pairs of 8 pixels: 16-bit B, G, R, A per pair.
inline __m256i pair_sums(__m256i px) {
  return _mm256_maddubs_epi16(_mm256_shuffle_epi8(px, pair_mask()), _mm256_set1_epi8(1));
}

inline __m256i load(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Rounded channel averages of 4 blocks (8 pixels of two rows): 16-bit B, G, R, A each.
inline __m256i block_means(__m256i a, __m256i b) {
  const __m256i s = _mm256_add_epi16(pair_sums(a), pair_sums(b));
  return _mm256_srli_epi16(_mm256_add_epi16(s, _mm256_set1_epi16(2)), 2);
}

// U and V of 8 blocks (16 pixels of two rows). The means fit a byte again, so the
// matrix is one byte multiply per plane (pair sums within -28560..28560).
inline void chroma8(__m256i a0, __m256i a1, __m256i b0, __m256i b1, std::uint8_t* u,
                    std::uint8_t* v) {
  // Per lane: blocks 0, 1, 4, 5 | 2, 3, 6, 7 as B G R A bytes.
  const __m256i means = _mm256_packus_epi16(block_means(a0, b0), block_means(a1, b1));
  const __m256i wu = _mm256_set1_epi32(static_cast<int>(bt601::bgra_bytes(bt601::u_weights)));
  const __m256i wv = _mm256_set1_epi32(static_cast<int>(bt601::bgra_bytes(bt601::v_weights)));
  __m256i h = _mm256_hadd_epi16(_mm256_maddubs_epi16(means, wu), _mm256_maddubs_epi16(means, wv));
  // Words per lane: U0 U1 U4 U5 V0 V1 V4 V5 | U2 U3 U6 U7 V2 V3 V6 V7.
  h = _mm256_srai_epi16(_mm256_add_epi16(h, _mm256_set1_epi16(bt601::rounding)), 8);
  h = _mm256_add_epi16(h, _mm256_set1_epi16(bt601::chroma_offset));
  h = _mm256_permutevar8x32_epi32(h, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  const __m128i x = _mm_packus_epi16(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(u), x);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(v), _mm_srli_si128(x, 8));
}

}  // namespace

void bgra_to_i420(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width,
                  std::uint32_t height, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
  for (std::uint32_t row = 0; row + 1 < height; row += 2) {
    const bt601::RowPair rows = bt601::row_pair(bgra, stride, width, y, u, v, row);
    std::uint32_t x = 0;
    for (; x + 16 <= width; x += 16) {
      const __m256i a0 = load(rows.a + 4 * x), a1 = load(rows.a + 4 * x + 32);
      const __m256i b0 = load(rows.b + 4 * x), b1 = load(rows.b + 4 * x + 32);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(rows.ya + x), luma16(a0, a1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(rows.yb + x), luma16(b0, b1));
      chroma8(a0, a1, b0, b1, rows.u + x / 2, rows.v + x / 2);
    }
    for (; x + 1 < width; x += 2) bt601::block(rows, x);
  }
}

void average_2x2_row(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t width,
                     std::uint8_t* out) {
  const __m256i two = _mm256_set1_epi16(2);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  std::uint32_t j = 0;
  for (; j + 8 <= width; j += 8) {
    const std::uint8_t* pa = a + 8 * j;
    const std::uint8_t* pb = b + 8 * j;
    const __m256i s0 = _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_add_epi16(pair_sums(load(pa)), pair_sums(load(pb))), two), 2);
    const __m256i s1 = _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_add_epi16(pair_sums(load(pa + 32)), pair_sums(load(pb + 32))), two),
        2);
    __m256i px = _mm256_permute4x64_epi64(_mm256_packus_epi16(s0, s1), 0xD8);
    px = _mm256_or_si256(px, alpha);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * j), px);
  }
  for (; j < width; ++j) {
    const std::uint8_t* pa = a + 8 * j;
    const std::uint8_t* pb = b + 8 * j;
    for (int c = 0; c < 3; ++c)
      out[4 * j + c] = static_cast<std::uint8_t>((pa[c] + pa[c + 4] + pb[c] + pb[c + 4] + 2) >> 2);
    out[4 * j + 3] = 255;
  }
}

// Each channel c of the two rows as fy0 * (r0 - 128) + fy1 * (r1 - 128), which is the
// blend less 128 * 256: the weights take the unsigned side of the byte multiply and the
// offset pixels the signed side, and the pair sum stays within -32768..32512.
void bilinear_vertical(const std::uint8_t* r0, const std::uint8_t* r1, std::uint32_t fy,
                       std::size_t bytes, std::uint8_t* blend) {
  std::uint32_t w0 = 256 - fy, w1 = fy;
  if (fy == 0) {  // 256 does not fit a byte: the first row alone is 128 + 128 of itself
    r1 = r0;
    w0 = w1 = 128;
  }
  const __m256i weights = _mm256_set1_epi16(static_cast<short>(w0 | (w1 << 8)));
  const __m256i offset = _mm256_set1_epi8(static_cast<char>(0x80));
  std::size_t i = 0;
  for (; i + 32 <= bytes; i += 32) {
    const __m256i a = _mm256_xor_si256(load(r0 + i), offset);
    const __m256i b = _mm256_xor_si256(load(r1 + i), offset);
    const __m256i lo = _mm256_maddubs_epi16(weights, _mm256_unpacklo_epi8(a, b));
    const __m256i hi = _mm256_maddubs_epi16(weights, _mm256_unpackhi_epi8(a, b));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(blend + 2 * i), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(blend + 2 * i + 32),
                        _mm256_permute2x128_si256(lo, hi, 0x31));
  }
  for (; i < bytes; ++i) {
    const int sum = static_cast<int>(w0) * (r0[i] - 128) + static_cast<int>(w1) * (r1[i] - 128);
    const auto word = static_cast<std::uint16_t>(sum);
    blend[2 * i] = static_cast<std::uint8_t>(word & 0xFF);
    blend[2 * i + 1] = static_cast<std::uint8_t>(word >> 8);
  }
}

namespace {

// Two target pixels, one per lane, as 32-bit B, G, R, A: w0 * v[x0] + w1 * v[x0 + 1] of
// the blend, plus back the 128 * 256 * 256 the blend left out and the rounding, >> 16.
inline __m256i weigh_two(const std::uint8_t* blend, const ColumnTap& a, const ColumnTap& b) {
  // Per lane: the two pixels' channels side by side, B0 B1 G0 G1 R0 R1 A0 A1 (16-bit).
  const __m256i pairs = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,
                                         0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  const __m256i bias = _mm256_set1_epi32(256 * 32768 + 32768);
  const __m128i pa = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blend + 2 * a.x0));
  const __m128i pb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blend + 2 * b.x0));
  const __m256i px =
      _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(pa), pb, 1), pairs);
  const __m256i w = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_set1_epi32(static_cast<int>(a.w0 | (a.w1 << 16)))),
      _mm_set1_epi32(static_cast<int>(b.w0 | (b.w1 << 16))), 1);
  return _mm256_srli_epi32(_mm256_add_epi32(_mm256_madd_epi16(px, w), bias), 16);
}

}  // namespace

void bilinear_horizontal(const std::uint8_t* blend, const ColumnTap* columns, std::size_t count,
                         std::uint8_t* out) {
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  // After the two packs the pixels sit as 0 2 4 6 | 1 3 5 7.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (std::size_t x = 0; x + 8 <= count; x += 8) {
    const ColumnTap* c = columns + x;
    const __m256i p01 = weigh_two(blend, c[0], c[1]);
    const __m256i p23 = weigh_two(blend, c[2], c[3]);
    const __m256i p45 = weigh_two(blend, c[4], c[5]);
    const __m256i p67 = weigh_two(blend, c[6], c[7]);
    __m256i px = _mm256_packus_epi16(_mm256_packs_epi32(p01, p23), _mm256_packs_epi32(p45, p67));
    px = _mm256_or_si256(_mm256_permutevar8x32_epi32(px, order), alpha);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x), px);
  }
}

void interleave_uv(const std::uint8_t* u, const std::uint8_t* v, std::size_t count,
                   std::uint8_t* out) {
  std::size_t k = 0;
  for (; k + 32 <= count; k += 32) {
    const __m256i uu = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + k));
    const __m256i vv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + k));
    const __m256i lo = _mm256_unpacklo_epi8(uu, vv);
    const __m256i hi = _mm256_unpackhi_epi8(uu, vv);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * k),
                        _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * k + 32),
                        _mm256_permute2x128_si256(lo, hi, 0x31));
  }
  for (; k < count; ++k) {
    out[2 * k] = u[k];
    out[2 * k + 1] = v[k];
  }
}

}  // namespace media::avx2
