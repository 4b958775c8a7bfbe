#include "platform/image_validation.hpp"

#include <gtest/gtest.h>

#include "platform/image_codec.hpp"
#include "platform/tests/image_fixtures.hpp"

namespace tandry_platform {
namespace {

namespace fx = image_fixtures;

constexpr const char* kUnsupported = "不支持的图片格式（支持 PNG、JPEG、WebP、GIF、BMP、ICO、TIFF）";
constexpr const char* kTooBig = "图片大小超出限制（最大 10 MiB）";
constexpr const char* kUndecodable = "无法解码图片数据";
constexpr const char* kSides = "图片尺寸超出限制";
constexpr const char* kPixels = "图片像素总数超出限制（最大 25MP）";

std::string error_of(std::string_view mime, std::string_view bytes, std::size_t limit = kImageDecodeLimit) {
  auto r = validate_image(mime, bytes, limit);
  return r.ok() ? std::string("ok") : r.error().message();
}

TEST(ImageValidation, EveryAcceptedTypeWithItsFormat) {
  const auto image = fx::opaque(7, 5);
  const std::string png = fx::png(image), jpeg = fx::jpeg(image), gif = fx::gif(image), webp = fx::webp(image),
                    bmp = build_bmp_file(image), tiff = fx::tiff(image),
                    ico = fx::ico({{7, 5, 32, fx::icon_dib(image)}});
  const std::pair<const char*, const std::string*> cases[] = {
      {"image/png", &png},   {"image/jpeg", &jpeg},  {"image/jpg", &jpeg},
      {"image/gif", &gif},   {"image/webp", &webp},  {"image/bmp", &bmp},
      {"image/x-bmp", &bmp}, {"image/x-ms-bmp", &bmp}, {"image/x-icon", &ico},
      {"image/vnd.microsoft.icon", &ico}, {"image/tiff", &tiff},
  };
  for (const auto& [mime, bytes] : cases) {
    auto r = validate_image(mime, *bytes);
    ASSERT_TRUE(r.ok()) << mime << ": " << r.error().message();
    EXPECT_EQ(*r, (ImageSize{7, 5})) << mime;
  }
}

TEST(ImageValidation, UnsupportedTypes) {
  const auto png = fx::png(fx::opaque(1, 1));
  for (const char* mime : {"image/PNG", "image/png; charset=binary", "image/svg+xml", "", "image/png "})
    EXPECT_EQ(error_of(mime, png), kUnsupported) << mime;
}

TEST(ImageValidation, SignatureTexts) {
  using namespace std::string_view_literals;
  const std::pair<const char*, std::string_view> cases[] = {
      {"image/png", "\x89PNG\r"sv},  // shorter than the signature
      {"image/png", "GIF89a..."sv},
      {"image/jpeg", "\xFF\xD8"sv},
      {"image/jpg", "\xFF\xD9\xFF\x00"sv},
      {"image/gif", "GIF8xa....."sv},
      {"image/gif", "GIF88a....."sv},
      {"image/webp", "RIFF\0\0\0\0WEBX"sv},
      {"image/webp", "RIFF\0\0\0\0WEB"sv},
      {"image/bmp", "B"sv},
      {"image/x-icon", "\0\0\2\0"sv},
      {"image/tiff", "II\0*"sv},
      {"image/tiff", "MM*\0"sv},
  };
  const std::pair<const char*, const char*> texts[] = {
      {"image/png", "图片格式不是有效的 PNG"},   {"image/jpeg", "图片格式不是有效的 JPEG"},
      {"image/jpg", "图片格式不是有效的 JPEG"},  {"image/gif", "图片格式不是有效的 GIF"},
      {"image/webp", "图片格式不是有效的 WebP"}, {"image/bmp", "图片格式不是有效的 BMP"},
      {"image/x-icon", "图片格式不是有效的 ICO"}, {"image/tiff", "图片格式不是有效的 TIFF"},
  };
  for (const auto& [mime, bytes] : cases) {
    std::string expected;
    for (const auto& [m, t] : texts)
      if (std::string_view(m) == mime) expected = t;
    EXPECT_EQ(error_of(mime, bytes), expected) << mime << " " << bytes.size();
  }
}

TEST(ImageValidation, UploadSizeLimits) {
  EXPECT_EQ(error_of("image/png", ""), kTooBig);
  // Bytes after the image data do not matter to the decoder: pad to the limit.
  std::string png = fx::png(fx::opaque(2, 2));
  png.resize(kMaxUploadBytes, '\0');
  EXPECT_EQ(error_of("image/png", png), "ok");
  png.push_back('\0');
  EXPECT_EQ(error_of("image/png", png), kTooBig);
  // The size is checked before the type.
  EXPECT_EQ(error_of("image/svg+xml", png), kTooBig);
}

TEST(ImageValidation, DamagedDataAfterAGoodSignature) {
  const auto image = fx::opaque(8, 8);
  auto truncate = [](std::string s) { return s.substr(0, s.size() / 2); };
  const std::pair<const char*, std::string> cases[] = {
      {"image/png", std::string("\x89PNG\r\n\x1a\n", 8) + "garbage garbage garbage"},
      {"image/png", truncate(fx::png(image))},
      {"image/jpeg", std::string("\xFF\xD8\xFF", 3) + "garbage garbage"},
      {"image/jpeg", truncate(fx::jpeg(image))},
      {"image/gif", "GIF89a" + std::string(20, '\x7f')},
      {"image/gif", truncate(fx::gif(image))},
      {"image/webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + "xxxx"},
      {"image/bmp", "BM" + std::string(60, '\xee')},
      {"image/bmp", truncate(build_bmp_file(image))},
      {"image/x-icon", std::string("\0\0\1\0\1\0", 6) + std::string(16, '\xff')},
      {"image/tiff", std::string("II*\0\xff\xff\xff\x7f", 8)},
      {"image/tiff", truncate(fx::tiff(image))},
  };
  for (const auto& [mime, bytes] : cases) EXPECT_EQ(error_of(mime, bytes), kUndecodable) << mime;
}

TEST(ImageValidation, SideAndPixelLimits) {
  const struct {
    std::uint32_t w, h;
    const char* expected;
  } cases[] = {
      {16'384, 1, "ok"},
      {1, 16'384, "ok"},
      {16'385, 1, kSides},
      {1, 16'385, kSides},
      {5'000, 5'000, "ok"},
      {5'000, 5'001, kPixels},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of("image/png", fx::png_gray(c.w, c.h)), c.expected) << c.w << "x" << c.h;
  // A zero side: a bitmap whose header says no rows.
  RgbaImage empty{4, 0, {}};
  EXPECT_EQ(error_of("image/bmp", build_bmp_file(empty)), kSides);
}

TEST(ImageValidation, DecodingLimitComesBeforeTheSizeChecks) {
  const std::string png = fx::png_gray(100, 100);  // 10,000 bytes decoded
  EXPECT_EQ(error_of("image/png", png, 10'000), "ok");
  EXPECT_EQ(error_of("image/png", png, 9'999), kUndecodable);
  // Sides that break both limits report the decoder's refusal.
  EXPECT_EQ(error_of("image/png", fx::png_gray(20'000, 2), 30'000), kUndecodable);
  EXPECT_EQ(kImageDecodeLimit, 512u * 1024 * 1024);
}

TEST(ImageDecoding, LosslessFormatsGiveTheExactPixels) {
  const auto image = fx::pattern_3x2();
  auto opaque_copy = image;
  for (std::size_t i = 3; i < opaque_copy.pixels.size(); i += 4) opaque_copy.pixels[i] = 255;
  const std::pair<const char*, std::pair<std::string, const RgbaImage*>> cases[] = {
      {"png", {fx::png(image), &image}},
      {"webp", {fx::webp(image), &image}},
      {"tiff", {fx::tiff(image), &image}},
      {"ico_dib", {fx::ico({{3, 2, 32, fx::icon_dib(image)}}), &image}},
      {"ico_png", {fx::ico({{1, 1, 32, fx::icon_dib(fx::opaque(1, 1))}, {3, 2, 32, fx::png(image)}}), &image}},
      {"gif", {fx::gif(opaque_copy), &opaque_copy}},
      // A 32-bit BI_RGB bitmap carries no alpha.
      {"bmp", {build_bmp_file(image), &opaque_copy}},
  };
  for (const auto& [name, c] : cases) {
    auto decoded = decode_image(c.first);
    ASSERT_TRUE(decoded.ok()) << name << ": " << decoded.error().message();
    EXPECT_EQ(decoded->width, 3u) << name;
    EXPECT_EQ(decoded->height, 2u) << name;
    EXPECT_EQ(decoded->pixels, c.second->pixels) << name;
  }
}

TEST(ImageDecoding, JpegIsCloseToItsSource) {
  RgbaImage flat{16, 16, {}};
  for (int i = 0; i < 256; ++i) flat.pixels.insert(flat.pixels.end(), {200, 100, 50, 255});
  auto decoded = decode_image(fx::jpeg(flat));
  ASSERT_TRUE(decoded.ok());
  ASSERT_EQ(decoded->pixels.size(), flat.pixels.size());
  for (std::size_t i = 0; i < flat.pixels.size(); ++i) EXPECT_NEAR(decoded->pixels[i], flat.pixels[i], 3) << i;
}

// A BMP file header and a 40-byte info header; the pixels (and any palette or masks) follow.
std::string bmp_headers(std::uint32_t file_size, std::uint32_t pixel_offset, std::uint32_t width,
                        std::uint32_t height, std::uint16_t bits, std::uint32_t compression = 0,
                        std::uint32_t colours_used = 0) {
  std::string out = "BM";
  fx::put32(out, file_size);
  fx::put32(out, 0);
  fx::put32(out, pixel_offset);
  fx::put32(out, 40);
  fx::put32(out, width);
  fx::put32(out, height);
  fx::put16(out, 1);
  fx::put16(out, bits);
  fx::put32(out, compression);
  for (int i = 0; i < 3; ++i) fx::put32(out, 0);  // image size, resolution
  fx::put32(out, colours_used);
  fx::put32(out, 0);
  return out;
}

TEST(ImageDecoding, HandMadeBitmaps) {
  // 24-bit, bottom-up, 2 x 2 with row padding; and an 8-bit palette one, top-down.
  std::string bmp24 = bmp_headers(14 + 40 + 16, 54, 2, 2, 24);
  bmp24 += std::string("\x01\x02\x03\x04\x05\x06\0\0", 8);  // bottom row
  bmp24 += std::string("\x07\x08\x09\x0a\x0b\x0c\0\0", 8);  // top row
  auto d24 = decode_image(bmp24);
  ASSERT_TRUE(d24.ok()) << d24.error().message();
  EXPECT_EQ(d24->pixels, (std::vector<std::uint8_t>{9, 8, 7, 255, 12, 11, 10, 255, 3, 2, 1, 255, 6, 5, 4, 255}));

  std::string bmp8 = bmp_headers(0, 14 + 40 + 8, 3, static_cast<std::uint32_t>(-1), 8, 0, 2);  // top-down, 2 colours
  bmp8 += std::string("\x10\x20\x30\0\x40\x50\x60\0", 8);
  bmp8 += std::string("\x01\x00\x01\0", 4);
  auto d8 = decode_image(bmp8);
  ASSERT_TRUE(d8.ok()) << d8.error().message();
  EXPECT_EQ(d8->pixels, (std::vector<std::uint8_t>{0x60, 0x50, 0x40, 255, 0x30, 0x20, 0x10, 255, 0x60, 0x50, 0x40, 255}));

  // 32-bit with bit fields, the red mask with holes across all 32 bits: its span is the whole
  // word, so a pixel with every mask bit set is full red.
  std::string fields = bmp_headers(0, 14 + 40 + 12, 1, 1, 32, 3);
  fx::put32(fields, 0xFFFFFFF9);
  fx::put32(fields, 0x0000FF00);
  fx::put32(fields, 0x000000FF);
  fx::put32(fields, 0xFFFFFFF9);
  auto d32 = decode_image(fields);
  ASSERT_TRUE(d32.ok()) << d32.error().message();
  EXPECT_EQ(d32->pixels, (std::vector<std::uint8_t>{255, 0xFF, 0xF9, 255}));
}

TEST(Dib, HeaderAndPixelsOf3x2) {
  const auto image = fx::pattern_3x2();
  const std::string dib = build_dib(image);
  ASSERT_EQ(dib.size(), 40u + 24u);
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(dib[at + i]);
    return v;
  };
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(dib[at]) | (static_cast<unsigned char>(dib[at + 1]) << 8));
  };
  EXPECT_EQ(u32(0), 40u);
  EXPECT_EQ(u32(4), 3u);
  EXPECT_EQ(u32(8), 2u);
  EXPECT_EQ(u16(12), 1u);
  EXPECT_EQ(u16(14), 32u);
  EXPECT_EQ(u32(16), 0u);
  EXPECT_EQ(u32(20), 24u);
  for (std::size_t at = 24; at < 40; at += 4) EXPECT_EQ(u32(at), 0u);
  // Row 0 of the block is the bottom row; the half-transparent pixel keeps its bytes.
  EXPECT_EQ(dib.substr(40, 4), std::string("\x1e\x14\x0a\x80", 4));
  EXPECT_EQ(dib.substr(52, 4), std::string("\0\0\xff\xff", 4));
  const std::string bmp = build_bmp_file(image);
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  EXPECT_EQ(bmp.size(), 14u + 64u);
  EXPECT_EQ(bmp.substr(14), dib);
  auto back = decode_image(bmp);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->width, 3u);
}

}  // namespace
}  // namespace tandry_platform
