// JPEG through libjpeg; CMYK and YCCK files become RGB.
#include "platform/image_formats.hpp"

#include <csetjmp>
#include <cstdio>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

namespace tandry_platform::image_formats {

using common::fail;
using common::Result;

namespace {

// Holds the decoded image, or only its size and one row of scratch.
struct Canvas {
  RgbaImage image;
  bool keep = true;
  std::vector<std::uint8_t> scratch;

  void start(std::uint32_t width, std::uint32_t height) {
    image.width = width;
    image.height = height;
    if (keep) image.pixels.assign(std::size_t{width} * height * 4, 0);
    else scratch.assign(std::size_t{width} * 4, 0);
  }
  // Where row `y` is written.
  std::uint8_t* row(std::uint32_t y) {
    return keep ? image.pixels.data() + std::size_t{y} * image.width * 4 : scratch.data();
  }
};

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpeg_on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings are ignored, except running out of data: a cut-off upload is damaged.
void jpeg_on_message(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) jpeg_on_error(cinfo);
}

struct JpegState {
  jpeg_decompress_struct cinfo;
  JpegError err;
  Canvas* canvas = nullptr;
  std::size_t limit = 0;
  std::vector<std::uint8_t> row;
  bool too_large = false;
};

bool jpeg_decode_body(JpegState& st, std::string_view bytes) {
  auto& c = st.cinfo;
  jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&c, TRUE);
  const bool gray = c.jpeg_color_space == JCS_GRAYSCALE;
  const bool cmyk = c.jpeg_color_space == JCS_CMYK || c.jpeg_color_space == JCS_YCCK;
  if (!within_limit(c.image_width, c.image_height, gray ? 1 : 3, st.limit)) {
    st.too_large = true;
    return false;
  }
  c.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&c);
  const std::uint32_t width = c.output_width;
  st.canvas->start(width, c.output_height);
  st.row.assign(std::size_t{width} * static_cast<std::size_t>(c.output_components), 0);
  const bool inverted = c.saw_Adobe_marker;
  while (c.output_scanline < c.output_height) {
    const std::uint32_t y = c.output_scanline;
    std::uint8_t* out = st.canvas->row(y);
    JSAMPROW rows[1] = {cmyk ? st.row.data() : out};
    if (jpeg_read_scanlines(&c, rows, 1) != 1) return false;
    if (cmyk) {
      for (std::uint32_t x = 0; x < width; ++x) {
        unsigned cc = st.row[4 * x], m = st.row[4 * x + 1], yy = st.row[4 * x + 2], k = st.row[4 * x + 3];
        if (!inverted) cc = 255 - cc, m = 255 - m, yy = 255 - yy, k = 255 - k;
        out[4 * x] = static_cast<std::uint8_t>(cc * k / 255);
        out[4 * x + 1] = static_cast<std::uint8_t>(m * k / 255);
        out[4 * x + 2] = static_cast<std::uint8_t>(yy * k / 255);
        out[4 * x + 3] = 255;
      }
    }
  }
  return true;
}

}  // namespace

Result<RgbaImage> decode_jpeg(std::string_view bytes, bool keep, std::size_t limit) {
  Canvas canvas;
  canvas.keep = keep;
  JpegState st;
  st.canvas = &canvas;
  st.limit = limit;
  st.cinfo.err = jpeg_std_error(&st.err.mgr);
  st.err.mgr.error_exit = jpeg_on_error;
  st.err.mgr.emit_message = jpeg_on_message;
  jpeg_create_decompress(&st.cinfo);
  struct Guard {
    jpeg_decompress_struct* c;
    ~Guard() { jpeg_destroy_decompress(c); }
  } guard{&st.cinfo};
  if (setjmp(st.err.jump)) return fail(st.err.message);
  if (!jpeg_decode_body(st, bytes)) return st.too_large ? too_large() : fail("JPEG data ended early");
  return std::move(canvas.image);
}

}  // namespace tandry_platform::image_formats
