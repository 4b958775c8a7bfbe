// PNG through the shared codec, as 8-bit RGBA.
#include "platform/image_formats.hpp"

#include <utility>

#include "common/image/png.hpp"

namespace tandry_platform::image_formats {

using common::fail;
using common::Result;

Result<RgbaImage> decode_png(std::string_view bytes, bool keep, std::size_t limit) {
  common::png::DecodeOptions options;
  options.layout = common::png::Layout::rgba;
  options.max_bytes = limit;
  options.max_side = 0x7fffffff;
  options.keep_pixels = keep;
  auto decoded = common::png::decode(bytes, options);
  if (!decoded.ok()) {
    if (decoded.error().kind() == common::ErrorKind::too_large) return too_large();
    return fail(decoded.error().message());
  }
  RgbaImage image;
  image.width = decoded->width;
  image.height = decoded->height;
  image.pixels = std::move(decoded->pixels);
  return image;
}

}  // namespace tandry_platform::image_formats

namespace tandry_platform {

common::Result<std::string> encode_png(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t{image.width} * image.height * 4)
    return common::fail("nothing to encode");
  return common::png::encode(image.width, image.height, 4, image.pixels);
}

}  // namespace tandry_platform
