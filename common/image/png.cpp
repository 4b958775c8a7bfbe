#include "common/image/png.hpp"

#include <csetjmp>
#include <cstring>
#include <new>

#include <png.h>

namespace common::png {
namespace {

// What the callbacks share with the call that set them up.
struct State {
  std::string_view data;  // decoding
  std::size_t pos = 0;
  std::string* out = nullptr;  // encoding
  std::string message;
  ErrorKind kind = ErrorKind::none;
};

void on_error(png_structp png, png_const_charp message) {
  auto* st = static_cast<State*>(png_get_error_ptr(png));
  st->message = message ? message : "png error";
  png_longjmp(png, 1);
}
void on_warning(png_structp, png_const_charp) {}

void read_memory(png_structp png, png_bytep out, png_size_t n) {
  auto* st = static_cast<State*>(png_get_io_ptr(png));
  if (n > st->data.size() - st->pos) {
    st->kind = ErrorKind::ended;
    png_error(png, "unexpected end of PNG data");
  }
  std::memcpy(out, st->data.data() + st->pos, n);
  st->pos += n;
}

void write_memory(png_structp png, png_bytep data, png_size_t n) {
  auto* st = static_cast<State*>(png_get_io_ptr(png));
  st->out->append(reinterpret_cast<const char*>(data), n);
}
void flush_memory(png_structp) {}

// The decoded size in the file's own sample layout must stay within the limits.
bool within(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel, const DecodeOptions& options) {
  if (width == 0 || height == 0) return true;
  const std::uint64_t pixels = width * height;  // both below 2^32, no overflow
  return pixels <= options.max_bytes / bytes_per_pixel && pixels <= options.max_pixels;
}

// Runs between setjmp and a possible longjmp: holds no object of its own (the image and its
// buffers belong to the caller).
bool decode_body(png_structp png, png_infop info, State& st, const DecodeOptions& options, Image& image,
                 std::vector<std::uint8_t>& scratch) {
  png_set_read_fn(png, &st, read_memory);
  png_set_user_limits(png, options.max_side, options.max_side);
  const bool stored = options.layout == Layout::stored;
  if (stored) png_set_benign_errors(png, 1);
  png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, color = 0, interlace = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &color, &interlace, nullptr, nullptr);
  const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  int channels = 4;
  switch (color) {
    case PNG_COLOR_TYPE_GRAY: channels = trns ? 2 : 1; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: channels = 2; break;
    case PNG_COLOR_TYPE_PALETTE: channels = trns ? 4 : 3; break;
    case PNG_COLOR_TYPE_RGB: channels = trns ? 4 : 3; break;
    default: channels = 4; break;
  }
  if (!within(width, height, static_cast<std::uint64_t>(channels) * (depth == 16 ? 2 : 1), options)) {
    st.kind = ErrorKind::too_large;
    st.message = "decoded image exceeds the memory limit";
    return false;
  }
  image.width = width;
  image.height = height;
  if (stored && depth == 16) {
    image.channels = static_cast<std::uint8_t>(channels);
    image.bit_depth = 16;
    return true;
  }
  png_set_expand(png);
  if (stored) {
    png_set_alpha_mode_fixed(png, PNG_ALPHA_PNG, PNG_DEFAULT_sRGB);
  } else {
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    channels = 4;
  }
  image.channels = static_cast<std::uint8_t>(channels);
  image.bit_depth = 8;
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const std::size_t row_bytes = std::size_t{width} * static_cast<std::size_t>(channels);
  if (png_get_rowbytes(png, info) != row_bytes) {
    st.message = "unexpected PNG row layout";
    return false;
  }
  if (options.keep_pixels) image.pixels.assign(row_bytes * height, 0);
  else scratch.assign(row_bytes, 0);
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < height; ++y)
      png_read_row(png, options.keep_pixels ? image.pixels.data() + row_bytes * y : scratch.data(), nullptr);
  return true;
}

void encode_body(png_structp png, png_infop info, State& st, std::uint32_t width, std::uint32_t height, int color,
                 std::size_t row_bytes, const std::uint8_t* pixels, const EncodeOptions& options) {
  png_set_write_fn(png, &st, write_memory, flush_memory);
  png_set_IHDR(png, info, width, height, 8, color, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (options.srgb_chunk) png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, pixels + row_bytes * y);
  png_write_end(png, nullptr);
}

}  // namespace

Result<Image> decode(std::string_view bytes, const DecodeOptions& options) {
  State st;
  st.data = bytes;
  Image image;
  std::vector<std::uint8_t> scratch;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, on_error, on_warning);
  if (!png) return fail("cannot create PNG reader");
  png_infop info = png_create_info_struct(png);
  struct Guard {
    png_structp* png;
    png_infop* info;
    ~Guard() { png_destroy_read_struct(png, info, nullptr); }
  } guard{&png, &info};
  if (!info) return fail("cannot create PNG reader");
  if (setjmp(png_jmpbuf(png))) return fail(st.kind, st.message);
  try {
    if (!decode_body(png, info, st, options, image, scratch)) return fail(st.kind, st.message);
  } catch (const std::bad_alloc&) {
    return fail(ErrorKind::too_large, "decoded image exceeds the memory limit");
  }
  return image;
}

Result<std::string> encode(std::uint32_t width, std::uint32_t height, std::uint8_t channels,
                           std::span<const std::uint8_t> pixels, const EncodeOptions& options) {
  if (channels < 1 || channels > 4 || pixels.size() != std::size_t{width} * height * channels)
    return fail("cannot encode this picture as PNG");
  constexpr int kColour[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                             PNG_COLOR_TYPE_RGB_ALPHA};
  std::string out;
  State st;
  st.out = &out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &st, on_error, on_warning);
  if (!png) return fail("cannot create PNG writer");
  png_infop info = png_create_info_struct(png);
  struct Guard {
    png_structp* png;
    png_infop* info;
    ~Guard() { png_destroy_write_struct(png, info); }
  } guard{&png, &info};
  if (!info) return fail("cannot create PNG writer");
  if (setjmp(png_jmpbuf(png))) return fail(st.message);
  encode_body(png, info, st, width, height, kColour[channels - 1], std::size_t{width} * channels, pixels.data(),
              options);
  return out;
}

}  // namespace common::png
