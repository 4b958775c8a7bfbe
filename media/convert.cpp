#include "media/convert.hpp"

#include <algorithm>
#include <string>

#include "media/bt601.hpp"
#include "media/convert_avx2.hpp"

namespace media {

bool cpu_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

namespace {

bool use_avx2(Kernel kernel) {
  switch (kernel) {
    case Kernel::Scalar: return false;
    case Kernel::Avx2:
    case Kernel::Auto: return cpu_has_avx2();
  }
  return false;
}

void run_kernel(bool avx2, const std::uint8_t* bgra, std::size_t stride, std::uint32_t width,
                std::uint32_t height, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
  if (avx2)
    avx2::bgra_to_i420(bgra, stride, width, height, y, u, v);
  else
    bgra_to_i420_scalar(bgra, stride, width, height, y, u, v);
}

std::string size_text(std::uint32_t w, std::uint32_t h) {
  return std::to_string(w) + "x" + std::to_string(h);
}

}  // namespace

void bgra_to_i420_scalar(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width,
                         std::uint32_t height, std::uint8_t* y, std::uint8_t* u,
                         std::uint8_t* v) {
  for (std::uint32_t row = 0; row + 1 < height; row += 2) {
    const bt601::RowPair rows = bt601::row_pair(bgra, stride, width, y, u, v, row);
    for (std::uint32_t x = 0; x + 1 < width; x += 2) bt601::block(rows, x);
  }
}

void average_2x2_row(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t width,
                     std::uint8_t* out, Kernel kernel) {
  if (use_avx2(kernel)) {
    avx2::average_2x2_row(a, b, width, out);
    return;
  }
  for (std::uint32_t j = 0; j < width; ++j) {
    const std::uint8_t* pa = a + 8 * static_cast<std::size_t>(j);
    const std::uint8_t* pb = b + 8 * static_cast<std::size_t>(j);
    for (int c = 0; c < 3; ++c)
      out[4 * j + c] =
          static_cast<std::uint8_t>((pa[c] + pa[c + 4] + pb[c] + pb[c + 4] + 2) >> 2);
    out[4 * j + 3] = 255;
  }
}

BilinearTap bilinear_position(std::uint32_t t, std::uint32_t src, std::uint32_t dst) {
  const std::uint64_t scaled =
      (2 * static_cast<std::uint64_t>(t) + 1) * src * 128 / std::max<std::uint32_t>(dst, 1);
  const std::uint64_t p = scaled < 128 ? 0 : scaled - 128;
  const std::uint32_t last = src == 0 ? 0 : src - 1;
  const auto i0 = static_cast<std::uint32_t>(std::min<std::uint64_t>(p >> 8, last));
  const std::uint32_t i1 = std::min(i0 + 1, last);
  return {i0, i1, static_cast<std::uint32_t>(p & 255)};
}

std::vector<ColumnTap> bilinear_columns(std::uint32_t src_width, std::uint32_t dst_width) {
  std::vector<ColumnTap> out;
  out.reserve(dst_width);
  for (std::uint32_t x = 0; x < dst_width; ++x) {
    const BilinearTap tap = bilinear_position(x, src_width, dst_width);
    out.push_back({static_cast<std::uint64_t>(tap.i0) * 4, static_cast<std::uint64_t>(tap.i1) * 4,
                   256 - tap.f, tap.f});
  }
  return out;
}

void bilinear_row(const std::uint8_t* src, std::uint32_t src_height, std::size_t src_stride,
                  std::uint32_t y, std::uint32_t dst_height, std::span<const ColumnTap> columns,
                  std::uint8_t* out) {
  const BilinearTap ty = bilinear_position(y, src_height, dst_height);
  const std::uint8_t* r0 = src + ty.i0 * src_stride;
  const std::uint8_t* r1 = src + ty.i1 * src_stride;
  const std::uint32_t fy1 = ty.f;
  const std::uint32_t fy0 = 256 - ty.f;
  for (std::size_t x = 0; x < columns.size(); ++x) {
    const ColumnTap& c = columns[x];
    const std::uint32_t w00 = fy0 * c.w0, w01 = fy0 * c.w1, w10 = fy1 * c.w0, w11 = fy1 * c.w1;
    for (int ch = 0; ch < 3; ++ch) {
      const std::uint32_t sum = w00 * r0[c.x0 + ch] + w01 * r0[c.x1 + ch] +
                                w10 * r1[c.x0 + ch] + w11 * r1[c.x1 + ch] + 32768;
      out[4 * x + ch] = static_cast<std::uint8_t>(sum >> 16);
    }
    out[4 * x + 3] = 255;
  }
}

common::Result<void> bgra_to_i420(std::span<const std::uint8_t> pixels, std::uint32_t src_width,
                                  std::uint32_t src_height, std::uint32_t dst_width,
                                  std::uint32_t dst_height, std::span<std::uint8_t> y,
                                  std::span<std::uint8_t> u, std::span<std::uint8_t> v,
                                  std::vector<std::uint8_t>& scratch, Kernel kernel) {
  const std::uint64_t need = static_cast<std::uint64_t>(src_width) * src_height * 4;
  if (need == 0) return common::fail("BGRA frame is empty (" + size_text(src_width, src_height) + ")");
  if (pixels.size() < need)
    return common::fail("BGRA frame too small for " + size_text(src_width, src_height) + ": " +
                        std::to_string(pixels.size()) + " bytes, need " + std::to_string(need));
  if (dst_width < 2 || dst_height < 2 || dst_width % 2 != 0 || dst_height % 2 != 0)
    return common::fail("Encode size " + size_text(dst_width, dst_height) + " is not even");
  const std::size_t luma_size = static_cast<std::size_t>(dst_width) * dst_height;
  const std::size_t chroma_size = luma_size / 4;
  if (y.size() < luma_size || u.size() < chroma_size || v.size() < chroma_size)
    return common::fail("I420 planes too small for " + size_text(dst_width, dst_height));

  const std::size_t src_stride = static_cast<std::size_t>(src_width) * 4;
  const std::size_t cw = dst_width / 2;
  if (src_width == dst_width && src_height == dst_height) {
    run_kernel(use_avx2(kernel), pixels.data(), src_stride, dst_width, dst_height, y.data(),
               u.data(), v.data());
    return common::ok();
  }

  const std::size_t row_bytes = static_cast<std::size_t>(dst_width) * 4;
  if (scratch.size() < 2 * row_bytes) scratch.resize(2 * row_bytes);
  std::uint8_t* s0 = scratch.data();
  std::uint8_t* s1 = s0 + row_bytes;
  const std::uint32_t last_row = src_height - 1;

  if (src_width == 2 * dst_width && src_height == 2 * dst_height) {
    const bool avx2 = use_avx2(kernel);
    for (std::uint32_t k = 0; k < dst_height / 2; ++k) {
      auto row = [&](std::uint32_t r) {
        return pixels.data() + std::min(r, last_row) * src_stride;
      };
      average_2x2_row(row(4 * k), row(4 * k + 1), dst_width, s0, avx2 ? Kernel::Avx2 : Kernel::Scalar);
      average_2x2_row(row(4 * k + 2), row(4 * k + 3), dst_width, s1,
                      avx2 ? Kernel::Avx2 : Kernel::Scalar);
      run_kernel(avx2, s0, row_bytes, dst_width, 2, y.data() + 2 * k * dst_width,
                 u.data() + k * cw, v.data() + k * cw);
    }
    return common::ok();
  }

  const std::vector<ColumnTap> columns = bilinear_columns(src_width, dst_width);
  // The AVX2 passes take the columns whose two pixels are neighbours, in steps of 8:
  // all but those clamped to the last source column, which only come at the end. The
  // rest of the row is done the plain way.
  std::size_t vector_columns = 0;
  while (vector_columns < columns.size() &&
         columns[vector_columns].x1 == columns[vector_columns].x0 + 4)
    ++vector_columns;
  vector_columns &= ~std::size_t{7};
  std::uint8_t* blend = nullptr;
  if (vector_columns > 0 && use_avx2(kernel)) {
    // Behind the two rows: one source row of 16-bit vertical blends.
    if (scratch.size() < 2 * row_bytes + 2 * src_stride) scratch.resize(2 * row_bytes + 2 * src_stride);
    s0 = scratch.data();
    s1 = s0 + row_bytes;
    blend = s1 + row_bytes;
  }
  const std::span<const ColumnTap> rest = std::span(columns).subspan(blend ? vector_columns : 0);
  auto scaled_row = [&](std::uint32_t row, std::uint8_t* out, bool avx2) {
    if (avx2 && blend) {
      const BilinearTap ty = bilinear_position(row, src_height, dst_height);
      avx2::bilinear_vertical(pixels.data() + ty.i0 * src_stride, pixels.data() + ty.i1 * src_stride,
                              ty.f, src_stride, blend);
      avx2::bilinear_horizontal(blend, columns.data(), vector_columns, out);
      bilinear_row(pixels.data(), src_height, src_stride, row, dst_height, rest,
                   out + 4 * vector_columns);
      return;
    }
    bilinear_row(pixels.data(), src_height, src_stride, row, dst_height, columns, out);
  };
  for (std::uint32_t k = 0; k < dst_height / 2; ++k) {
    const bool avx2 = use_avx2(kernel);
    scaled_row(2 * k, s0, avx2);
    scaled_row(std::min(2 * k + 1, dst_height - 1), s1, avx2);
    run_kernel(avx2, s0, row_bytes, dst_width, 2, y.data() + 2 * k * dst_width,
               u.data() + k * cw, v.data() + k * cw);
  }
  return common::ok();
}

common::Result<void> bgra_to_i420_buffer(std::span<const std::uint8_t> pixels,
                                         std::uint32_t src_width, std::uint32_t src_height,
                                         std::uint32_t dst_width, std::uint32_t dst_height,
                                         std::vector<std::uint8_t>& i420,
                                         std::vector<std::uint8_t>& scratch, Kernel kernel) {
  const std::size_t luma_size = static_cast<std::size_t>(dst_width) * dst_height;
  const std::size_t chroma_size = luma_size / 4;
  i420.resize(luma_size + 2 * chroma_size);
  std::span<std::uint8_t> all(i420);
  return bgra_to_i420(pixels, src_width, src_height, dst_width, dst_height,
                      all.subspan(0, luma_size), all.subspan(luma_size, chroma_size),
                      all.subspan(luma_size + chroma_size, chroma_size), scratch, kernel);
}

common::Result<void> bgra_to_nv12(std::span<const std::uint8_t> pixels, std::uint32_t src_width,
                                  std::uint32_t src_height, std::uint32_t dst_width,
                                  std::uint32_t dst_height, std::vector<std::uint8_t>& nv12,
                                  std::vector<std::uint8_t>& chroma,
                                  std::vector<std::uint8_t>& scratch, Kernel kernel) {
  const std::size_t luma_size = static_cast<std::size_t>(dst_width) * dst_height;
  const std::size_t chroma_size = luma_size / 4;
  nv12.resize(luma_size + 2 * chroma_size);
  chroma.resize(2 * chroma_size);
  std::span<std::uint8_t> c(chroma);
  ORVELLA_TRY(bgra_to_i420(pixels, src_width, src_height, dst_width, dst_height,
                           std::span<std::uint8_t>(nv12).subspan(0, luma_size),
                           c.subspan(0, chroma_size), c.subspan(chroma_size, chroma_size),
                           scratch, kernel));
  interleave_uv(chroma.data(), chroma.data() + chroma_size, chroma_size, nv12.data() + luma_size,
                kernel);
  return common::ok();
}

void interleave_uv(const std::uint8_t* u, const std::uint8_t* v, std::size_t count,
                   std::uint8_t* out, Kernel kernel) {
  if (use_avx2(kernel)) {
    avx2::interleave_uv(u, v, count, out);
    return;
  }
  for (std::size_t k = 0; k < count; ++k) {
    out[2 * k] = u[k];
    out[2 * k + 1] = v[k];
  }
}

}  // namespace media
