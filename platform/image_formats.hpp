// Inside the image codec: one decoder per format behind decode_image, and the byte helpers
// they share. Each decoder takes the whole file, whether to keep the pixels and the limit, as
// decode_image does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/core/error.hpp"
#include "platform/image_codec.hpp"

namespace tandry_platform::image_formats {

inline constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

inline bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

inline std::uint16_t u16le(std::string_view d, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) | (static_cast<unsigned char>(d[at + 1]) << 8));
}
inline std::uint32_t u32le(std::string_view d, std::size_t at) {
  return static_cast<std::uint32_t>(u16le(d, at)) | (static_cast<std::uint32_t>(u16le(d, at + 2)) << 16);
}

inline void put16(std::string& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>(v >> 8);
}
inline void put32(std::string& out, std::size_t at, std::uint32_t v) {
  put16(out, at, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(out, at + 2, static_cast<std::uint16_t>(v >> 16));
}

// The decoded size in the format's own layout must stay within the limit.
inline bool within_limit(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel, std::size_t limit) {
  if (width == 0 || height == 0) return true;
  const std::uint64_t pixels = width * height;  // both below 2^32, no overflow
  return pixels <= limit / bytes_per_pixel;
}

inline common::Error too_large() {
  return common::fail(common::ErrorKind::too_large, "decoded image exceeds the memory limit");
}

common::Result<RgbaImage> decode_png(std::string_view bytes, bool keep, std::size_t limit);
common::Result<RgbaImage> decode_jpeg(std::string_view bytes, bool keep, std::size_t limit);
common::Result<RgbaImage> decode_gif(std::string_view bytes, bool keep, std::size_t limit);
common::Result<RgbaImage> decode_webp(std::string_view bytes, bool keep, std::size_t limit);
common::Result<RgbaImage> decode_tiff(std::string_view bytes, bool keep, std::size_t limit);
// Always keeps the pixels (decode_image drops them when asked).
common::Result<RgbaImage> decode_bmp(std::string_view bytes, std::size_t limit);
common::Result<RgbaImage> decode_ico(std::string_view bytes, bool keep, std::size_t limit);

// A device-independent bitmap: `dib` starts at the info header; `pixels_at` is where the pixel
// rows start relative to it (0: right after the header, masks and palette). Icons hold two
// bitmaps in a doubled height: the colours, then a 1-bit transparency mask.
common::Result<RgbaImage> decode_dib(std::string_view dib, std::size_t pixels_at, bool icon, std::size_t limit);

}  // namespace tandry_platform::image_formats
