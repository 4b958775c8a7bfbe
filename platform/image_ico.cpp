// ICO: the largest (then deepest) entry of the directory, a PNG or a DIB with its mask.
#include "platform/image_formats.hpp"

namespace tandry_platform::image_formats {

using common::fail;
using common::Result;

Result<RgbaImage> decode_ico(std::string_view bytes, bool keep, std::size_t limit) {
  if (bytes.size() < 6 || u16le(bytes, 0) != 0 || u16le(bytes, 2) != 1) return fail("bad ICO header");
  const std::size_t count = u16le(bytes, 4);
  if (count == 0 || bytes.size() < 6 + 16 * count) return fail("ICO directory cut short");
  std::size_t best = 0;
  std::uint64_t best_area = 0;
  std::uint32_t best_bits = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + 16 * i;
    const std::uint32_t ew = static_cast<unsigned char>(bytes[at]) ? static_cast<unsigned char>(bytes[at]) : 256;
    const std::uint32_t eh = static_cast<unsigned char>(bytes[at + 1]) ? static_cast<unsigned char>(bytes[at + 1]) : 256;
    const std::uint32_t bits = u16le(bytes, at + 6);
    const std::uint64_t area = std::uint64_t{ew} * eh;
    if (i == 0 || area > best_area || (area == best_area && bits > best_bits)) best = i, best_area = area, best_bits = bits;
  }
  const std::size_t at = 6 + 16 * best;
  const std::uint32_t size = u32le(bytes, at + 8), offset = u32le(bytes, at + 12);
  if (offset > bytes.size() || size > bytes.size() - offset) return fail("ICO entry outside the file");
  const auto entry = bytes.substr(offset, size);
  if (starts_with(entry, kPngSignature)) return decode_png(entry, keep, limit);
  auto image = decode_dib(entry, 0, true, limit);
  if (image.ok() && !keep) image->pixels.clear();
  return image;
}

}  // namespace tandry_platform::image_formats
