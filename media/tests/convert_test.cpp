#include "media/convert.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using media::Kernel;

std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g,
                                std::uint8_t r) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = b;
    px[i + 1] = g;
    px[i + 2] = r;
    px[i + 3] = 0x5A;  // alpha is ignored
  }
  return px;
}

std::vector<std::uint8_t> noise(std::size_t bytes, std::mt19937& rng) {
  std::vector<std::uint8_t> px(bytes);
  for (auto& b : px) b = static_cast<std::uint8_t>(rng());
  return px;
}

std::vector<Kernel> kernels() {
  std::vector<Kernel> k{Kernel::Scalar};
  if (media::cpu_has_avx2()) k.push_back(Kernel::Avx2);
  return k;
}

TEST(MediaConvert, ReferenceColours) {
  struct Case {
    const char* name;
    std::uint8_t b, g, r, y, u, v;
  };
  const Case cases[] = {
      {"white", 255, 255, 255, 235, 128, 128}, {"black", 0, 0, 0, 16, 128, 128},
      {"red", 0, 0, 255, 82, 90, 240},         {"green", 0, 255, 0, 144, 54, 34},
      {"blue", 255, 0, 0, 41, 240, 110},       {"grey", 128, 128, 128, 126, 128, 128},
  };
  for (const Kernel kernel : kernels()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (kernel == Kernel::Avx2 ? " avx2" : " scalar"));
      // 34 wide: one full vector step plus a tail.
      const auto px = solid(34, 4, c.b, c.g, c.r);
      std::vector<std::uint8_t> out, scratch;
      ASSERT_TRUE(media::bgra_to_i420_buffer(px, 34, 4, 34, 4, out, scratch, kernel).ok());
      ASSERT_EQ(out.size(), 34u * 4 + 2 * 34);
      for (std::size_t i = 0; i < 136; ++i) ASSERT_EQ(out[i], c.y) << i;
      for (std::size_t i = 136; i < 170; ++i) ASSERT_EQ(out[i], c.u) << i;
      for (std::size_t i = 170; i < 204; ++i) ASSERT_EQ(out[i], c.v) << i;
    }
  }
}

TEST(MediaConvert, ChromaAveragesTheBlockBeforeTheMatrix) {
  // Red 255, 0, 0, 0 averages to 64: U = ((-38*64 + 128) >> 8) + 128 = 119,
  // V = ((112*64 + 128) >> 8) + 128 = 156.
  std::vector<std::uint8_t> px = solid(2, 2, 0, 0, 0);
  px[2] = 255;
  for (const Kernel kernel : kernels()) {
    std::vector<std::uint8_t> out, scratch;
    ASSERT_TRUE(media::bgra_to_i420_buffer(px, 2, 2, 2, 2, out, scratch, kernel).ok());
    EXPECT_EQ(out, (std::vector<std::uint8_t>{82, 16, 16, 16, 119, 156}));
  }
}

// The AVX2 path must give the plain path's bytes for every input: same size, exact half
// and bilinear, on random pictures including odd source sizes.
TEST(MediaConvert, Avx2MatchesScalarOnRandomPictures) {
  if (!media::cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 rng(1234);
  struct Size {
    std::uint32_t sw, sh, dw, dh;
  };
  std::vector<Size> sizes = {{2, 2, 2, 2},       {16, 2, 16, 2},     {18, 6, 18, 6},
                             {30, 4, 30, 4},     {64, 32, 32, 16},   {98, 50, 49 * 2, 25 * 2},
                             {1919, 1079, 1278, 718}, {333, 211, 166, 104}, {37, 29, 64, 48},
                             {200, 100, 100, 50}, {202, 102, 102, 52}};
  std::uniform_int_distribution<std::uint32_t> side(1, 300);
  for (int i = 0; i < 20; ++i) {
    const std::uint32_t sw = side(rng), sh = side(rng);
    sizes.push_back({sw, sh, sw & ~1u ? sw & ~1u : 2, sh & ~1u ? sh & ~1u : 2});
    sizes.push_back({sw, sh, std::max<std::uint32_t>(2, (side(rng) & ~1u)), std::max<std::uint32_t>(2, side(rng) & ~1u)});
    const std::uint32_t ew = (sw & ~1u) ? (sw & ~1u) : 2, eh = (sh & ~1u) ? (sh & ~1u) : 2;
    sizes.push_back({ew * 2, eh * 2, ew, eh});
  }
  for (const Size& s : sizes) {
    SCOPED_TRACE(std::to_string(s.sw) + "x" + std::to_string(s.sh) + " -> " +
                 std::to_string(s.dw) + "x" + std::to_string(s.dh));
    const auto px = noise(static_cast<std::size_t>(s.sw) * s.sh * 4, rng);
    std::vector<std::uint8_t> a, b, scratch_a, scratch_b;
    ASSERT_TRUE(media::bgra_to_i420_buffer(px, s.sw, s.sh, s.dw, s.dh, a, scratch_a, Kernel::Scalar).ok());
    ASSERT_TRUE(media::bgra_to_i420_buffer(px, s.sw, s.sh, s.dw, s.dh, b, scratch_b, Kernel::Avx2).ok());
    ASSERT_EQ(a, b);
    std::vector<std::uint8_t> na, nb, ca, cb;
    ASSERT_TRUE(media::bgra_to_nv12(px, s.sw, s.sh, s.dw, s.dh, na, ca, scratch_a, Kernel::Scalar).ok());
    ASSERT_TRUE(media::bgra_to_nv12(px, s.sw, s.sh, s.dw, s.dh, nb, cb, scratch_b, Kernel::Avx2).ok());
    ASSERT_EQ(na, nb);
    // NV12 is the I420 picture with its chroma interleaved, U first.
    const std::size_t luma = static_cast<std::size_t>(s.dw) * s.dh, q = luma / 4;
    ASSERT_TRUE(std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(luma), na.begin()));
    for (std::size_t k = 0; k < q; ++k) {
      ASSERT_EQ(na[luma + 2 * k], a[luma + k]);
      ASSERT_EQ(na[luma + 2 * k + 1], a[luma + q + k]);
    }
  }
}

TEST(MediaConvert, ExactHalfAveragesEachTwoByTwoBlock) {
  std::mt19937 rng(7);
  const std::uint32_t sw = 40, sh = 12, dw = 20, dh = 6;
  const auto px = noise(sw * sh * 4, rng);
  for (const Kernel kernel : kernels()) {
    std::vector<std::uint8_t> out, scratch, expect_px(dw * dh * 4), expect, s2;
    for (std::uint32_t y = 0; y < dh; ++y)
      media::average_2x2_row(&px[(2 * y) * sw * 4], &px[(2 * y + 1) * sw * 4], dw,
                             &expect_px[y * dw * 4], Kernel::Scalar);
    for (std::uint32_t x = 0; x < dw * dh; ++x) ASSERT_EQ(expect_px[4 * x + 3], 255);
    const std::size_t j = 5 * 4;  // pixel 5 of target row 0, blue
    EXPECT_EQ(expect_px[j], (px[40] + px[44] + px[sw * 4 + 40] + px[sw * 4 + 44] + 2) >> 2);
    ASSERT_TRUE(media::bgra_to_i420_buffer(expect_px, dw, dh, dw, dh, expect, s2, Kernel::Scalar).ok());
    ASSERT_TRUE(media::bgra_to_i420_buffer(px, sw, sh, dw, dh, out, scratch, kernel).ok());
    EXPECT_EQ(out, expect);
  }
}

TEST(MediaConvert, BilinearTaps) {
  const auto down = media::bilinear_columns(1920, 1280);
  ASSERT_EQ(down.size(), 1280u);
  EXPECT_EQ(down[0].x0, 0u);
  EXPECT_EQ(down[0].x1, 4u);
  EXPECT_EQ(down[0].w0, 192u);
  EXPECT_EQ(down[0].w1, 64u);
  EXPECT_EQ(down[1279].x0, 1918u * 4);
  EXPECT_EQ(down[1279].x1, 1919u * 4);
  EXPECT_EQ(down[1279].w0, 64u);
  EXPECT_EQ(down[1279].w1, 192u);

  const auto up = media::bilinear_columns(1280, 1920);
  EXPECT_EQ(up[0].x0, 0u);
  EXPECT_EQ(up[0].w0, 256u);
  EXPECT_EQ(up[0].w1, 0u);
  EXPECT_EQ(up[1919].x0, 1279u * 4);
  EXPECT_EQ(up[1919].x1, 1279u * 4);

  // A flat picture stays flat whatever the scale.
  const auto px = solid(1919, 1079, 10, 200, 90);
  std::vector<std::uint8_t> out, scratch, ref, s2;
  ASSERT_TRUE(media::bgra_to_i420_buffer(px, 1919, 1079, 1280, 720, out, scratch).ok());
  const auto flat = solid(2, 2, 10, 200, 90);
  ASSERT_TRUE(media::bgra_to_i420_buffer(flat, 2, 2, 2, 2, ref, s2).ok());
  for (std::size_t i = 0; i < 1280 * 720; ++i) ASSERT_EQ(out[i], ref[0]);
  EXPECT_EQ(out[1280 * 720], ref[4]);
  EXPECT_EQ(out.back(), ref[5]);
}

// The scaler against the plain four-term weighted sum, on random pictures and sizes
// (down, up, mixed, odd sources).
TEST(MediaConvert, BilinearMatchesTheWeightedSum) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<std::uint32_t> side(1, 120);
  for (int round = 0; round < 40; ++round) {
    const std::uint32_t sw = side(rng), sh = side(rng);
    std::uint32_t dw = std::max<std::uint32_t>(2, side(rng) & ~1u);
    std::uint32_t dh = std::max<std::uint32_t>(2, side(rng) & ~1u);
    if (dw == sw && dh == sh) dw += 2;
    if (sw == 2 * dw && sh == 2 * dh) dh += 2;
    SCOPED_TRACE(std::to_string(sw) + "x" + std::to_string(sh) + " -> " + std::to_string(dw) +
                 "x" + std::to_string(dh));
    const auto px = noise(static_cast<std::size_t>(sw) * sh * 4, rng);
    std::vector<std::uint8_t> scaled(static_cast<std::size_t>(dw) * dh * 4);
    for (std::uint32_t y = 0; y < dh; ++y) {
      const auto ty = media::bilinear_position(y, sh, dh);
      for (std::uint32_t x = 0; x < dw; ++x) {
        const auto tx = media::bilinear_position(x, sw, dw);
        const std::uint32_t fy = ty.f, fx = tx.f;
        auto s = [&](std::uint32_t r, std::uint32_t c, int ch) {
          return static_cast<std::uint32_t>(px[(static_cast<std::size_t>(r) * sw + c) * 4 + ch]);
        };
        for (int ch = 0; ch < 3; ++ch) {
          const std::uint32_t sum = (256 - fy) * (256 - fx) * s(ty.i0, tx.i0, ch) +
                                    (256 - fy) * fx * s(ty.i0, tx.i1, ch) +
                                    fy * (256 - fx) * s(ty.i1, tx.i0, ch) +
                                    fy * fx * s(ty.i1, tx.i1, ch) + 32768;
          scaled[(static_cast<std::size_t>(y) * dw + x) * 4 + ch] = static_cast<std::uint8_t>(sum >> 16);
        }
        scaled[(static_cast<std::size_t>(y) * dw + x) * 4 + 3] = 255;
      }
    }
    const auto columns = media::bilinear_columns(sw, dw);
    std::vector<std::uint8_t> row(dw * 4);
    for (std::uint32_t y = 0; y < dh; ++y) {
      media::bilinear_row(px.data(), sh, sw * 4, y, dh, columns, row.data());
      ASSERT_TRUE(std::equal(row.begin(), row.end(), scaled.begin() + static_cast<std::ptrdiff_t>(y * dw * 4)))
          << "row " << y;
    }
    for (const Kernel kernel : kernels()) {
      std::vector<std::uint8_t> expect, out, s1, s2;
      ASSERT_TRUE(media::bgra_to_i420_buffer(scaled, dw, dh, dw, dh, expect, s1, Kernel::Scalar).ok());
      ASSERT_TRUE(media::bgra_to_i420_buffer(px, sw, sh, dw, dh, out, s2, kernel).ok());
      ASSERT_EQ(out, expect);
    }
  }
}

// The vector bilinear path against the plain one, byte for byte, on pictures that reach
// the ends of the sums (all 0, all 255, a 0/255 checkerboard) and on noise. The sizes
// cover odd sources, 1-pixel sources (every tap clamped), the smallest target, targets
// wider or taller than the source (clamped trailing columns), rows of fewer than 8
// vector columns and the 1920x1080 -> 1280x720 step.
TEST(MediaConvert, BilinearAvx2MatchesScalar) {
  if (!media::cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  struct Size {
    std::uint32_t sw, sh, dw, dh;
  };
  const Size sizes[] = {
      {1920, 1080, 1280, 720}, {1, 1, 2, 2},        {1, 37, 16, 10},   {37, 1, 16, 10},
      {3, 3, 2, 2},            {9, 7, 8, 6},        {17, 5, 32, 12},   {1279, 719, 1920, 1080},
      {33, 31, 66, 2},         {640, 3, 2, 200},    {2560, 1440, 1920, 1080},
      {3840, 2160, 1280, 720}, {101, 99, 100, 98},  {7, 1000, 1000, 6}, {1000, 7, 6, 1000},
  };
  std::mt19937 rng(41);
  auto picture = [&](const Size& s, int kind) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(s.sw) * s.sh * 4);
    for (std::size_t i = 0; i < px.size(); ++i) {
      const std::size_t pixel = i / 4, x = pixel % s.sw, y = pixel / s.sw;
      switch (kind) {
        case 0: px[i] = 0; break;
        case 1: px[i] = 255; break;
        case 2: px[i] = (x + y) % 2 ? 255 : 0; break;
        default: px[i] = static_cast<std::uint8_t>(rng()); break;
      }
    }
    return px;
  };
  for (const Size& s : sizes) {
    for (int kind = 0; kind < 4; ++kind) {
      SCOPED_TRACE(std::to_string(s.sw) + "x" + std::to_string(s.sh) + " -> " +
                   std::to_string(s.dw) + "x" + std::to_string(s.dh) + " picture " +
                   std::to_string(kind));
      const auto px = picture(s, kind);
      std::vector<std::uint8_t> plain, vector, scratch_plain, scratch_vector;
      ASSERT_TRUE(media::bgra_to_i420_buffer(px, s.sw, s.sh, s.dw, s.dh, plain, scratch_plain,
                                             Kernel::Scalar).ok());
      // The same scratch twice: a second frame reuses what the first left in it.
      for (int frame = 0; frame < 2; ++frame) {
        ASSERT_TRUE(media::bgra_to_i420_buffer(px, s.sw, s.sh, s.dw, s.dh, vector,
                                               scratch_vector, Kernel::Avx2).ok());
        ASSERT_EQ(plain, vector);
      }
    }
  }
}

TEST(MediaConvert, BadInputIsAnErrorAndTheBufferIsOnlySized) {
  std::vector<std::uint8_t> out(10, 7), scratch;
  const auto px = solid(8, 8, 1, 2, 3);
  const std::span<const std::uint8_t> short_px(px.data(), px.size() - 1);
  auto r = media::bgra_to_i420_buffer(short_px, 8, 8, 8, 8, out, scratch);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "BGRA frame too small for 8x8: 255 bytes, need 256");
  ASSERT_EQ(out.size(), 96u);
  EXPECT_EQ(out[0], 7);  // old bytes kept, new ones zero
  EXPECT_EQ(out[95], 0);

  EXPECT_FALSE(media::bgra_to_i420_buffer(px, 0, 8, 8, 8, out, scratch).ok());
  EXPECT_FALSE(media::bgra_to_i420_buffer(px, 8, 8, 7, 8, out, scratch).ok());
  std::vector<std::uint8_t> nv12, chroma;
  EXPECT_FALSE(media::bgra_to_nv12(short_px, 8, 8, 4, 4, nv12, chroma, scratch).ok());
  EXPECT_EQ(nv12.size(), 24u);
  EXPECT_EQ(chroma.size(), 8u);
}

TEST(MediaAv1, KeyframeTest) {
  using V = std::vector<std::uint8_t>;
  const std::vector<std::pair<V, bool>> cases = {
      {{}, false},
      {{0x12, 0x00, 0x0A, 0x02, 0x00, 0x00}, true},  // temporal delimiter, sequence header
      {{0x32, 0x02, 0x10, 0x00}, true},              // frame, key
      {{0x32, 0x02, 0x30, 0x00}, false},             // frame, inter
      {{0x32, 0x02, 0x80, 0x00}, false},             // frame, show existing
      {{0x1A, 0x01, 0x10}, true},                    // frame header with size
      {{0x30, 0x10, 0xFF}, true},                    // frame without size field
      {{0x92, 0x00}, false},                         // forbidden bit
      {{0x12, 0x00, 0x36}, false},                   // extension byte missing
      {{0x12, 0x00, 0x32, 0x05, 0x10}, true},        // payload starts inside the data
      {{0x12, 0x00, 0x32, 0x80}, false},             // size runs past the end
      {{0x12, 0x09, 0x0A}, false},                   // skips past the end
      {{0x12, 0x00, 0x32, 0x00, 0x0A, 0x00}, true},  // empty frame, then sequence header
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(media::av1_is_keyframe(cases[i].first), cases[i].second) << i;
}

}  // namespace
