// TIFF through libtiff's RGBA reader, in bands when the pixels are not kept.
#include "platform/image_formats.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include <tiffio.h>

namespace tandry_platform::image_formats {

using common::fail;
using common::Result;

namespace {

struct TiffMemory {
  std::string_view data;
  std::uint64_t pos = 0;
  std::string message;
};

tsize_t tiff_read(thandle_t h, tdata_t out, tsize_t n) {
  auto* m = static_cast<TiffMemory*>(h);
  if (n < 0 || m->pos >= m->data.size()) return 0;
  const std::size_t count = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), m->data.size() - m->pos);
  std::memcpy(out, m->data.data() + m->pos, count);
  m->pos += count;
  return static_cast<tsize_t>(count);
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t tiff_seek(thandle_t h, toff_t offset, int whence) {
  auto* m = static_cast<TiffMemory*>(h);
  std::uint64_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->data.size() : 0;
  m->pos = base + offset;
  return m->pos;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffMemory*>(h)->data.size(); }
int tiff_map(thandle_t h, tdata_t* base, toff_t* size) {
  auto* m = static_cast<TiffMemory*>(h);
  *base = const_cast<char*>(m->data.data());
  *size = m->data.size();
  return 1;
}
void tiff_unmap(thandle_t, tdata_t, toff_t) {}
int tiff_on_error(TIFF*, void* user, const char*, const char* format, va_list args) {
  auto* m = static_cast<TiffMemory*>(user);
  if (m->message.empty()) {
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    m->message = text;
  }
  return 1;
}
int tiff_on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

Result<RgbaImage> decode_tiff(std::string_view bytes, bool keep, std::size_t limit) {
  TiffMemory memory{bytes};
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) return fail("cannot set up the TIFF decoder");
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(limit));
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_on_error, &memory);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_on_warning, &memory);
  TIFF* tif = TIFFClientOpenExt("upload", "r", &memory, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                tiff_map, tiff_unmap, options);
  TIFFOpenOptionsFree(options);
  const auto bad = [&] { return fail(memory.message.empty() ? "damaged TIFF data" : memory.message); };
  if (!tif) return bad();
  struct Guard {
    TIFF* t;
    ~Guard() { TIFFClose(t); }
  } guard{tif};
  std::uint32_t width = 0, height = 0;
  std::uint16_t samples = 1, bits = 1;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height)) return bad();
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  if (!within_limit(width, height, std::uint64_t{samples} * std::max<std::uint64_t>(1, (bits + 7u) / 8u), limit))
    return too_large();
  char reason[1024] = {};
  if (!TIFFRGBAImageOK(tif, reason)) return fail(reason);
  TIFFRGBAImage reader;
  if (!TIFFRGBAImageBegin(&reader, tif, 0, reason)) return fail(reason);
  struct ReaderGuard {
    TIFFRGBAImage* r;
    ~ReaderGuard() { TIFFRGBAImageEnd(r); }
  } reader_guard{&reader};
  reader.req_orientation = ORIENTATION_TOPLEFT;
  RgbaImage image;
  image.width = width;
  image.height = height;
  if (keep) image.pixels.assign(std::size_t{width} * height * 4, 0);
  // Rows in bands, so that a check without keeping never holds the whole image.
  const std::uint32_t band = keep ? std::max<std::uint32_t>(height, 1) : 64;
  std::vector<std::uint32_t> raster(std::size_t{width} * std::min(band, std::max<std::uint32_t>(height, 1)));
  for (std::uint32_t y = 0; y < height; y += band) {
    const std::uint32_t rows = std::min(band, height - y);
    reader.row_offset = static_cast<int>(y);
    reader.col_offset = 0;
    if (!TIFFRGBAImageGet(&reader, raster.data(), width, rows)) return bad();
    if (!keep) continue;
    for (std::size_t i = 0; i < std::size_t{width} * rows; ++i) {
      const std::uint32_t p = raster[i];
      std::uint8_t* out = image.pixels.data() + (std::size_t{y} * width) * 4 + i * 4;
      const unsigned a = TIFFGetA(p);
      unsigned c[3] = {TIFFGetR(p), TIFFGetG(p), TIFFGetB(p)};
      // The reader hands alpha premultiplied; the image keeps it straight.
      if (a != 0 && a != 255)
        for (auto& v : c) v = std::min(255u, (v * 255 + a / 2) / a);
      out[0] = static_cast<std::uint8_t>(c[0]);
      out[1] = static_cast<std::uint8_t>(c[1]);
      out[2] = static_cast<std::uint8_t>(c[2]);
      out[3] = static_cast<std::uint8_t>(a);
    }
  }
  return image;
}

}  // namespace tandry_platform::image_formats
