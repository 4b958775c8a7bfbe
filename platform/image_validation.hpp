// Checks an uploaded image before it is accepted or pasted: size, declared
// type, the type's signature, a full decode, then the side and pixel limits.
// Each refusal is one fixed sentence for the controller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/core/error.hpp"
#include "platform/image_codec.hpp"

namespace tandry_platform {

inline constexpr std::size_t kMaxUploadBytes = 10'485'760;
inline constexpr std::uint32_t kMaxImageSide = 16'384;
inline constexpr std::uint64_t kMaxImagePixels = 25'000'000;

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// The format a declared MIME type names (compared byte for byte); none for an
// unsupported one.
std::optional<ImageFormat> format_of_mime(std::string_view mime);

// Whether `bytes` carries `format`'s signature.
bool has_signature(ImageFormat format, std::string_view bytes);

// The size of a valid upload, or the sentence that refuses it. `limit` is the
// decoder's allocation limit.
common::Result<ImageSize> validate_image(std::string_view mime, std::string_view bytes,
                                         std::size_t limit = kImageDecodeLimit);

}  // namespace tandry_platform
