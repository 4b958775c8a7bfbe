// The PNG codec against files written here with libpng, and against libpng's simplified
// reader and writer, whose results the stored layout and the sRGB chunk reproduce.
#include <gtest/gtest.h>

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/image/png.hpp"

namespace common::png {
namespace {

// A file to write: `samples` hold every row, packed as PNG stores them.
struct Spec {
  const char* name;
  std::uint32_t width;
  std::uint32_t height;
  int color;
  int depth;
  std::vector<std::uint8_t> samples;
  std::vector<png_color> palette = {};
  std::vector<png_byte> trans = {};             // palette alpha
  std::optional<png_color_16> trans_colour = {};  // grey or RGB transparent colour
  std::optional<double> gamma = {};
  bool interlaced = false;
};

void write_to(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}

std::string write_png(const Spec& spec) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "cannot write " << spec.name;
    return {};
  }
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_write_fn(png, &out, write_to, nullptr);
  png_set_IHDR(png, info, spec.width, spec.height, spec.depth, spec.color,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!spec.palette.empty()) png_set_PLTE(png, info, spec.palette.data(), static_cast<int>(spec.palette.size()));
  if (!spec.trans.empty())
    png_set_tRNS(png, info, spec.trans.data(), static_cast<int>(spec.trans.size()), nullptr);
  if (spec.trans_colour) png_set_tRNS(png, info, nullptr, 0, &*spec.trans_colour);
  if (spec.gamma) png_set_gAMA(png, info, *spec.gamma);
  png_write_info(png, info);
  const std::size_t row = spec.samples.size() / spec.height;
  std::vector<png_bytep> rows;
  for (std::uint32_t y = 0; y < spec.height; ++y) rows.push_back(const_cast<png_bytep>(spec.samples.data() + row * y));
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::vector<std::uint8_t> ramp(std::size_t n, unsigned step = 37) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * step + 11);
  return v;
}

std::vector<Spec> eight_bit_files() {
  std::vector<png_color> palette;
  for (int i = 0; i < 16; ++i)
    palette.push_back({static_cast<png_byte>(i * 16), static_cast<png_byte>(255 - i * 16), static_cast<png_byte>(i * 7)});
  std::vector<std::uint8_t> indices(5 * 3);
  for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<std::uint8_t>(i % 16);
  return {
      {"grey", 5, 3, PNG_COLOR_TYPE_GRAY, 8, ramp(15)},
      {"grey with a transparent value", 5, 3, PNG_COLOR_TYPE_GRAY, 8, ramp(15), {}, {}, png_color_16{0, 0, 0, 0, 48}},
      {"grey in 2 bits", 8, 2, PNG_COLOR_TYPE_GRAY, 2, {0x1B, 0xE4, 0x6C, 0x93}},
      {"grey and alpha", 5, 3, PNG_COLOR_TYPE_GRAY_ALPHA, 8, ramp(30)},
      {"palette", 5, 3, PNG_COLOR_TYPE_PALETTE, 8, indices, palette},
      {"palette with alpha", 5, 3, PNG_COLOR_TYPE_PALETTE, 8, indices, palette, {0, 128, 255, 7}},
      {"RGB", 5, 3, PNG_COLOR_TYPE_RGB, 8, ramp(45)},
      {"RGB with a transparent colour", 5, 3, PNG_COLOR_TYPE_RGB, 8, ramp(45), {}, {}, png_color_16{0, 11, 48, 85, 0}},
      {"RGBA", 5, 3, PNG_COLOR_TYPE_RGB_ALPHA, 8, ramp(60)},
      {"RGB interlaced", 9, 9, PNG_COLOR_TYPE_RGB, 8, ramp(243), {}, {}, {}, {}, true},
      {"RGB with linear gamma", 5, 3, PNG_COLOR_TYPE_RGB, 8, ramp(45), {}, {}, {}, 1.0},
      {"RGBA with gamma 0.8", 5, 3, PNG_COLOR_TYPE_RGB_ALPHA, 8, ramp(60), {}, {}, {}, 0.8},
  };
}

// What libpng's simplified reader makes of a file in its own channels.
std::vector<std::uint8_t> simplified_read(const std::string& file, std::uint8_t& channels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return {};
  image.format &= ~png_uint_32(PNG_FORMAT_FLAG_COLORMAP);
  channels = static_cast<std::uint8_t>(PNG_IMAGE_SAMPLE_CHANNELS(image.format));
  std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) return {};
  return out;
}

TEST(Png, StoredLayoutReadsAsTheSimplifiedReader) {
  for (const auto& spec : eight_bit_files()) {
    SCOPED_TRACE(spec.name);
    const std::string file = write_png(spec);
    std::uint8_t channels = 0;
    const auto expected = simplified_read(file, channels);
    ASSERT_FALSE(expected.empty());
    auto image = decode(file, {.layout = Layout::stored});
    ASSERT_TRUE(image.ok()) << image.error().message();
    EXPECT_EQ(image->width, spec.width);
    EXPECT_EQ(image->height, spec.height);
    EXPECT_EQ(image->channels, channels);
    EXPECT_EQ(image->bit_depth, 8);
    EXPECT_EQ(image->pixels, expected);
  }
}

TEST(Png, RgbaLayoutExpandsEveryFileAndKeepsTheSamples) {
  struct Case {
    Spec spec;
    std::vector<std::uint8_t> first_pixel;  // R, G, B, A
  };
  const std::vector<Case> cases = {
      {{"grey", 2, 1, PNG_COLOR_TYPE_GRAY, 8, {0x40, 0x41}}, {0x40, 0x40, 0x40, 255}},
      {{"grey with a transparent value", 2, 1, PNG_COLOR_TYPE_GRAY, 8, {0x30, 0x31}, {}, {}, png_color_16{0, 0, 0, 0, 0x30}},
       {0x30, 0x30, 0x30, 0}},
      {{"palette with alpha", 2, 1, PNG_COLOR_TYPE_PALETTE, 8, {1, 0}, {{1, 2, 3}, {200, 100, 50}}, {255, 128}},
       {200, 100, 50, 128}},
      {{"16-bit RGB", 1, 1, PNG_COLOR_TYPE_RGB, 16, {0x12, 0x34, 0xFF, 0xFF, 0x00, 0x00}}, {0x12, 0xFF, 0x00, 255}},
      // The gamma is not applied: the samples stay as stored.
      {{"RGB with linear gamma", 1, 1, PNG_COLOR_TYPE_RGB, 8, {0x40, 0x80, 0xC0}, {}, {}, {}, 1.0}, {0x40, 0x80, 0xC0, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec.name);
    auto image = decode(write_png(c.spec));
    ASSERT_TRUE(image.ok()) << image.error().message();
    EXPECT_EQ(image->channels, 4);
    EXPECT_EQ(image->bit_depth, 8);
    ASSERT_EQ(image->pixels.size(), std::size_t{c.spec.width} * c.spec.height * 4);
    EXPECT_EQ(std::vector<std::uint8_t>(image->pixels.begin(), image->pixels.begin() + 4), c.first_pixel);
  }
}

TEST(Png, StoredLayoutGivesOnlyTheSizeOfSixteenBitFiles) {
  const std::string file = write_png({"16-bit grey and alpha", 3, 2, PNG_COLOR_TYPE_GRAY_ALPHA, 16, ramp(24)});
  auto image = decode(file, {.layout = Layout::stored});
  ASSERT_TRUE(image.ok()) << image.error().message();
  EXPECT_EQ(image->width, 3u);
  EXPECT_EQ(image->height, 2u);
  EXPECT_EQ(image->channels, 2);
  EXPECT_EQ(image->bit_depth, 16);
  EXPECT_TRUE(image->pixels.empty());
}

TEST(Png, LimitsAreReadFromTheHeader) {
  // 10 x 10 16-bit RGB: 600 bytes in its own layout, 100 pixels.
  const std::string file = write_png({"16-bit RGB", 10, 10, PNG_COLOR_TYPE_RGB, 16, ramp(600)});
  struct Case {
    const char* name;
    DecodeOptions options;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"bytes at the limit", {.max_bytes = 600}, false},
      {"bytes past the limit", {.max_bytes = 599}, true},
      {"pixels at the limit", {.layout = Layout::stored, .max_pixels = 100}, false},
      {"pixels past the limit", {.layout = Layout::stored, .max_pixels = 99}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = decode(file, c.options);
    if (!c.refused) {
      EXPECT_TRUE(image.ok()) << image.error().message();
      continue;
    }
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(image.error().kind(), ErrorKind::too_large);
  }

  // The widest file read is a setting, 1000000 (libpng's own) unless raised.
  const std::string wide = write_png({"wide", 1000001, 1, PNG_COLOR_TYPE_GRAY, 1, std::vector<std::uint8_t>(125001)});
  auto refused = decode(wide);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::none);
  EXPECT_TRUE(decode(wide, {.max_side = 0x7fffffff}).ok());
}

TEST(Png, DecodingWithoutKeepingStillReadsEveryRow) {
  const std::string file = write_png({"RGBA", 64, 64, PNG_COLOR_TYPE_RGB_ALPHA, 8, ramp(64 * 64 * 4, 7)});
  auto checked = decode(file, {.keep_pixels = false});
  ASSERT_TRUE(checked.ok()) << checked.error().message();
  EXPECT_EQ(checked->width, 64u);
  EXPECT_EQ(checked->height, 64u);
  EXPECT_TRUE(checked->pixels.empty());

  // Cut inside the image data: found although no row is kept.
  auto cut = decode(std::string_view(file).substr(0, file.size() / 2), {.keep_pixels = false});
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind(), ErrorKind::ended);
  EXPECT_EQ(cut.error().message(), "unexpected end of PNG data");

  auto damaged = decode("not a png at all");
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().kind(), ErrorKind::none);
  EXPECT_EQ(damaged.error().message(), "Not a PNG file");
}

std::string simplified_write(std::uint32_t width, std::uint32_t height, std::uint8_t channels,
                             const std::vector<std::uint8_t>& pixels) {
  constexpr png_uint_32 kFormat[] = {PNG_FORMAT_GRAY, PNG_FORMAT_GA, PNG_FORMAT_RGB, PNG_FORMAT_RGBA};
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = kFormat[channels - 1];
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) return {};
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

TEST(Png, EncodingRoundTripsAndTheSrgbChunkMatchesTheSimplifiedWriter) {
  for (std::uint8_t channels = 1; channels <= 4; ++channels) {
    for (const std::uint32_t width : {1u, 33u, 300u}) {
      SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(width) + " wide");
      const std::uint32_t height = 7;
      const auto pixels = ramp(std::size_t{width} * height * channels, channels * 13 + width);
      auto tagged = encode(width, height, channels, pixels, {.srgb_chunk = true});
      ASSERT_TRUE(tagged.ok()) << tagged.error().message();
      EXPECT_EQ(*tagged, simplified_write(width, height, channels, pixels));

      auto plain = encode(width, height, channels, pixels);
      ASSERT_TRUE(plain.ok()) << plain.error().message();
      EXPECT_EQ(plain->find("sRGB"), std::string::npos);
      auto back = decode(*plain, {.layout = Layout::stored});
      ASSERT_TRUE(back.ok()) << back.error().message();
      EXPECT_EQ(back->channels, channels);
      EXPECT_EQ(back->pixels, pixels);
    }
  }
  const std::vector<std::uint8_t> four(4);
  EXPECT_FALSE(encode(1, 1, 0, {}).ok());
  EXPECT_FALSE(encode(1, 1, 5, std::vector<std::uint8_t>(5)).ok());
  EXPECT_EQ(encode(2, 1, 4, four).error().message(), "cannot encode this picture as PNG");
}

}  // namespace
}  // namespace common::png
