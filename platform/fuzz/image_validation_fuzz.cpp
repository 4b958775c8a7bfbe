// Uploaded and pasted images as validate_image sees them. The first byte picks the declared type
// (the accepted ones in order, then one that is not); the rest is the file. A refusal is one of
// the fixed sentences; an accepted image decodes to its announced size, pixels included.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/image_codec.hpp"
#include "platform/image_validation.hpp"

namespace {

constexpr std::string_view kMimeTypes[] = {
    "image/png",  "image/jpeg",  "image/jpg",    "image/gif",      "image/webp", "image/bmp",
    "image/x-bmp", "image/x-ms-bmp", "image/x-icon", "image/vnd.microsoft.icon", "image/tiff", "image/svg+xml",
};

// Far below the production limit, so that one input cannot take the fuzzer's memory.
constexpr std::size_t kLimit = std::size_t{32} << 20;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view mime = kMimeTypes[data[0] % std::size(kMimeTypes)];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)tandry_platform::sniff_image_format(bytes);
  auto valid = tandry_platform::validate_image(mime, bytes, kLimit);
  if (!valid.ok()) {
    check(!valid.error().message().empty());
    return 0;
  }
  check(valid->width >= 1 && valid->height >= 1);
  auto decoded = tandry_platform::decode_image(bytes, /*keep_pixels=*/true, kLimit);
  check(decoded.ok() && decoded->width == valid->width && decoded->height == valid->height);
  check(decoded->pixels.size() == std::size_t{4} * decoded->width * decoded->height);
  return 0;
}
