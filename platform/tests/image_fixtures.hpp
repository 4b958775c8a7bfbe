// Tiny images made at test time, one encoder per format.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/encode.h>

#include "platform/image_codec.hpp"

namespace image_fixtures {

using tandry_platform::RgbaImage;

// A 3 x 2 image with distinct pixels, one of them half transparent.
inline RgbaImage pattern_3x2() {
  RgbaImage image{3, 2, {}};
  image.pixels = {255, 0,   0,   255, /**/ 0,  255, 0,  255, /**/ 0,   0,   255, 255,
                  10,  20,  30,  128, /**/ 40, 50,  60, 255, /**/ 255, 255, 255, 255};
  return image;
}

inline RgbaImage opaque(std::uint32_t w, std::uint32_t h) {
  RgbaImage image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0)};
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = static_cast<std::uint8_t>(i / 4 * 37);
    image.pixels[i + 1] = static_cast<std::uint8_t>(i / 4 * 91);
    image.pixels[i + 2] = static_cast<std::uint8_t>(i / 4 * 13);
    image.pixels[i + 3] = 255;
  }
  return image;
}

inline std::string png(const RgbaImage& image) { return tandry_platform::encode_png(image).value(); }

// A grey PNG written row by row: large sides without a large buffer.
inline std::string png_gray(std::uint32_t w, std::uint32_t h) {
  std::string out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  png_set_write_fn(
      p, &out, [](png_structp s, png_bytep d, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(s))->append(reinterpret_cast<char*>(d), n);
      },
      nullptr);
  png_set_IHDR(p, info, w, h, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p, info);
  std::vector<std::uint8_t> row(w, 0x80);
  for (std::uint32_t y = 0; y < h; ++y) png_write_row(p, row.data());
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  return out;
}

inline std::string jpeg(const RgbaImage& image) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = image.width;
  c.image_height = image.height;
  c.input_components = 4;
  c.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + std::size_t{c.next_scanline} * image.width * 4);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<char*>(buffer), size);
  jpeg_destroy_compress(&c);
  std::free(buffer);
  return out;
}

// Opaque pixels only: each distinct colour gets a palette entry.
inline std::string gif(const RgbaImage& image) {
  std::vector<GifColorType> colours;
  std::vector<GifPixelType> indices;
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    GifColorType c{image.pixels[i], image.pixels[i + 1], image.pixels[i + 2]};
    std::size_t k = 0;
    while (k < colours.size() && std::memcmp(&colours[k], &c, sizeof c) != 0) ++k;
    if (k == colours.size()) colours.push_back(c);
    indices.push_back(static_cast<GifPixelType>(k));
  }
  while (colours.size() < 256) colours.push_back({0, 0, 0});
  std::string out;
  int error = 0;
  GifFileType* g = EGifOpen(&out, [](GifFileType* f, const GifByteType* d, int n) {
    static_cast<std::string*>(f->UserData)->append(reinterpret_cast<const char*>(d), static_cast<std::size_t>(n));
    return n;
  }, &error);
  ColorMapObject* map = GifMakeMapObject(256, colours.data());
  EGifPutScreenDesc(g, static_cast<int>(image.width), static_cast<int>(image.height), 8, 0, map);
  EGifPutImageDesc(g, 0, 0, static_cast<int>(image.width), static_cast<int>(image.height), false, nullptr);
  for (std::uint32_t y = 0; y < image.height; ++y)
    EGifPutLine(g, indices.data() + std::size_t{y} * image.width, static_cast<int>(image.width));
  EGifCloseFile(g, &error);
  GifFreeMapObject(map);
  return out;
}

inline std::string webp(const RgbaImage& image) {
  std::uint8_t* data = nullptr;
  const std::size_t size = WebPEncodeLosslessRGBA(image.pixels.data(), static_cast<int>(image.width),
                                                  static_cast<int>(image.height), static_cast<int>(image.width * 4),
                                                  &data);
  std::string out(reinterpret_cast<char*>(data), size);
  WebPFree(data);
  return out;
}

inline std::string tiff(const RgbaImage& image) {
  char path[] = "/tmp/orvella-tiff-XXXXXX";
  const int fd = mkstemp(path);
  close(fd);
  TIFF* t = TIFFOpen(path, "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
  TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, image.height);
  for (std::uint32_t y = 0; y < image.height; ++y)
    TIFFWriteScanline(t, const_cast<std::uint8_t*>(image.pixels.data() + std::size_t{y} * image.width * 4), y, 0);
  TIFFClose(t);
  std::string out;
  if (FILE* f = std::fopen(path, "rb")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
    std::fclose(f);
  }
  unlink(path);
  return out;
}

inline void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void put16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}

// An icon file holding the given entries' data; each entry names its size.
struct IconEntry {
  std::uint32_t width, height;
  std::uint16_t bits;
  std::string data;
};
inline std::string ico(const std::vector<IconEntry>& entries) {
  std::string out;
  put16(out, 0);
  put16(out, 1);
  put16(out, static_cast<std::uint16_t>(entries.size()));
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * entries.size());
  for (const auto& e : entries) {
    out += static_cast<char>(e.width >= 256 ? 0 : e.width);
    out += static_cast<char>(e.height >= 256 ? 0 : e.height);
    out += '\0';
    out += '\0';
    put16(out, 1);
    put16(out, e.bits);
    put32(out, static_cast<std::uint32_t>(e.data.size()));
    put32(out, offset);
    offset += static_cast<std::uint32_t>(e.data.size());
  }
  for (const auto& e : entries) out += e.data;
  return out;
}

// The DIB of an icon entry: 32-bit colours (with alpha) and an all-clear mask.
inline std::string icon_dib(const RgbaImage& image) {
  std::string dib = tandry_platform::build_dib(image);
  // Doubled height: colours, then the 1-bit mask.
  const std::uint32_t doubled = image.height * 2;
  for (int i = 0; i < 4; ++i) dib[8 + i] = static_cast<char>((doubled >> (8 * i)) & 0xFF);
  dib.append(((image.width + 31) / 32) * 4 * image.height, '\0');
  return dib;
}

}  // namespace image_fixtures
