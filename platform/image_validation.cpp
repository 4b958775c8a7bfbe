#include "platform/image_validation.hpp"

#include <array>
#include <utility>

namespace tandry_platform {

namespace {

constexpr std::array<std::pair<std::string_view, ImageFormat>, 11> kMimeTypes = {{
    {"image/png", ImageFormat::png},
    {"image/jpeg", ImageFormat::jpeg},
    {"image/jpg", ImageFormat::jpeg},
    {"image/gif", ImageFormat::gif},
    {"image/webp", ImageFormat::webp},
    {"image/bmp", ImageFormat::bmp},
    {"image/x-bmp", ImageFormat::bmp},
    {"image/x-ms-bmp", ImageFormat::bmp},
    {"image/x-icon", ImageFormat::ico},
    {"image/vnd.microsoft.icon", ImageFormat::ico},
    {"image/tiff", ImageFormat::tiff},
}};

const char* signature_text(ImageFormat format) {
  switch (format) {
    case ImageFormat::png: return "图片格式不是有效的 PNG";
    case ImageFormat::jpeg: return "图片格式不是有效的 JPEG";
    case ImageFormat::gif: return "图片格式不是有效的 GIF";
    case ImageFormat::webp: return "图片格式不是有效的 WebP";
    case ImageFormat::bmp: return "图片格式不是有效的 BMP";
    case ImageFormat::ico: return "图片格式不是有效的 ICO";
    case ImageFormat::tiff: return "图片格式不是有效的 TIFF";
  }
  return "";
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::optional<ImageFormat> format_of_mime(std::string_view mime) {
  for (const auto& [name, format] : kMimeTypes)
    if (mime == name) return format;
  return std::nullopt;
}

bool has_signature(ImageFormat format, std::string_view b) {
  using namespace std::string_view_literals;
  switch (format) {
    case ImageFormat::png: return starts_with(b, "\x89PNG\r\n\x1a\n"sv);
    case ImageFormat::jpeg: return starts_with(b, "\xFF\xD8\xFF"sv);
    case ImageFormat::gif: return starts_with(b, "GIF87a"sv) || starts_with(b, "GIF89a"sv);
    case ImageFormat::webp: return b.size() >= 12 && starts_with(b, "RIFF"sv) && b.substr(8, 4) == "WEBP"sv;
    case ImageFormat::bmp: return starts_with(b, "BM"sv);
    case ImageFormat::ico: return starts_with(b, "\0\0\1\0"sv);
    case ImageFormat::tiff: return starts_with(b, "II*\0"sv) || starts_with(b, "MM\0*"sv);
  }
  return false;
}

common::Result<ImageSize> validate_image(std::string_view mime, std::string_view bytes, std::size_t limit) {
  if (bytes.empty() || bytes.size() > kMaxUploadBytes) return common::fail("图片大小超出限制（最大 10 MiB）");
  const auto format = format_of_mime(mime);
  if (!format) return common::fail("不支持的图片格式（支持 PNG、JPEG、WebP、GIF、BMP、ICO、TIFF）");
  if (!has_signature(*format, bytes)) return common::fail(signature_text(*format));
  auto decoded = decode_image(bytes, /*keep_pixels=*/false, limit);
  if (!decoded) return common::fail("无法解码图片数据");
  const std::uint32_t w = decoded->width, h = decoded->height;
  if (w < 1 || w > kMaxImageSide || h < 1 || h > kMaxImageSide) return common::fail("图片尺寸超出限制");
  if (std::uint64_t{w} * h > kMaxImagePixels) return common::fail("图片像素总数超出限制（最大 25MP）");
  return ImageSize{w, h};
}

}  // namespace tandry_platform
