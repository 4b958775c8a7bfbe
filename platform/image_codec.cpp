// What the first bytes announce, and decode_image's dispatch to the format's decoder (one
// file each: image_png.cpp, image_jpeg.cpp, image_gif.cpp, image_webp.cpp, image_tiff.cpp,
// image_bmp.cpp with the DIB, image_ico.cpp).
#include "platform/image_codec.hpp"

#include <new>

#include "platform/image_formats.hpp"

namespace tandry_platform {

using namespace image_formats;

std::optional<ImageFormat> sniff_image_format(std::string_view b) {
  if (starts_with(b, kPngSignature)) return ImageFormat::png;
  if (starts_with(b, "\xFF\xD8\xFF")) return ImageFormat::jpeg;
  if (starts_with(b, "GIF87a") || starts_with(b, "GIF89a")) return ImageFormat::gif;
  if (b.size() >= 12 && starts_with(b, "RIFF") && b.substr(8, 4) == "WEBP") return ImageFormat::webp;
  if (starts_with(b, "BM")) return ImageFormat::bmp;
  if (starts_with(b, std::string_view("\0\0\1\0", 4))) return ImageFormat::ico;
  if (starts_with(b, std::string_view("II*\0", 4)) || starts_with(b, std::string_view("MM\0*", 4)))
    return ImageFormat::tiff;
  return std::nullopt;
}

common::Result<RgbaImage> decode_image(std::string_view bytes, bool keep_pixels, std::size_t limit) {
  const auto format = sniff_image_format(bytes);
  if (!format) return common::fail("unknown image format");
  try {
    switch (*format) {
      case ImageFormat::png: return decode_png(bytes, keep_pixels, limit);
      case ImageFormat::jpeg: return decode_jpeg(bytes, keep_pixels, limit);
      case ImageFormat::gif: return decode_gif(bytes, keep_pixels, limit);
      case ImageFormat::webp: return decode_webp(bytes, keep_pixels, limit);
      case ImageFormat::tiff: return decode_tiff(bytes, keep_pixels, limit);
      case ImageFormat::ico: return decode_ico(bytes, keep_pixels, limit);
      case ImageFormat::bmp: {
        auto image = decode_bmp(bytes, limit);
        if (image.ok() && !keep_pixels) image->pixels.clear();
        return image;
      }
    }
  } catch (const std::bad_alloc&) {
    return too_large();
  }
  return common::fail("unknown image format");
}

}  // namespace tandry_platform
