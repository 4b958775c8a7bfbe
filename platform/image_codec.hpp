// Image decoding from memory (PNG, JPEG, GIF, WebP, BMP, ICO, TIFF, told apart
// by their content) to 8-bit RGBA under an allocation limit, PNG encoding, and
// the device-independent bitmap forms the clipboard carries.
//
// The limit is checked against the size of the decoded image in the format's
// own sample layout, read from the header before any pixel buffer exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"

namespace tandry_platform {

inline constexpr std::size_t kImageDecodeLimit = std::size_t{512} << 20;  // 512 MiB

enum class ImageFormat { png, jpeg, gif, webp, bmp, ico, tiff };

// Straight (not premultiplied) alpha, rows top-down, 4 bytes per pixel.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// The format that the first bytes announce.
std::optional<ImageFormat> sniff_image_format(std::string_view bytes);

// Decodes the whole of `bytes`. With `keep_pixels` false the pixels are
// decoded and checked but not kept (the result then holds only the size), and
// formats that can go row by row never hold more than a row of them.
// Errors carry the codec's own reason; callers show a sentence of their own.
common::Result<RgbaImage> decode_image(std::string_view bytes, bool keep_pixels = true,
                                       std::size_t limit = kImageDecodeLimit);

// A complete PNG file of `image`.
common::Result<std::string> encode_png(const RgbaImage& image);

// A 40-byte BITMAPINFOHEADER (BI_RGB, 32 bits) followed by the pixels bottom-up
// as B, G, R, A with the image's own alpha.
std::string build_dib(const RgbaImage& image);
// The same behind a 14-byte file header: a .bmp file.
std::string build_bmp_file(const RgbaImage& image);

}  // namespace tandry_platform
