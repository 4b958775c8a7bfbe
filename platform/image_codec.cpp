#include "platform/image_codec.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdarg>

namespace tandry_platform {
namespace {

using common::Error;
using common::fail;
using common::Result;

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::uint16_t u16le(std::string_view d, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) | (static_cast<unsigned char>(d[at + 1]) << 8));
}
std::uint32_t u32le(std::string_view d, std::size_t at) {
  return static_cast<std::uint32_t>(u16le(d, at)) | (static_cast<std::uint32_t>(u16le(d, at + 2)) << 16);
}

void put16(std::string& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& out, std::size_t at, std::uint32_t v) {
  put16(out, at, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(out, at + 2, static_cast<std::uint16_t>(v >> 16));
}

// The decoded size in the format's own layout must stay within the limit.
bool within_limit(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel, std::size_t limit) {
  if (width == 0 || height == 0) return true;
  const std::uint64_t pixels = width * height;  // both below 2^32, no overflow
  return pixels <= limit / bytes_per_pixel;
}

Error too_large() { return fail(common::ErrorKind::too_large, "decoded image exceeds the memory limit"); }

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

// ---- PNG -------------------------------------------------------------------

struct PngState {
  std::string_view data;
  std::size_t pos = 0;
  std::string message;
  Canvas* canvas = nullptr;
  std::size_t limit = 0;
  std::vector<std::uint8_t> row;
  std::string* out = nullptr;  // encoding
  bool too_large = false;
};

void png_on_error(png_structp png, png_const_charp message) {
  auto* st = static_cast<PngState*>(png_get_error_ptr(png));
  st->message = message ? message : "png error";
  png_longjmp(png, 1);
}
void png_on_warning(png_structp, png_const_charp) {}

void png_read_memory(png_structp png, png_bytep out, png_size_t n) {
  auto* st = static_cast<PngState*>(png_get_io_ptr(png));
  if (n > st->data.size() - st->pos) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, st->data.data() + st->pos, n);
  st->pos += n;
}

// Runs between setjmp and a possible longjmp: holds no object of its own.
bool png_decode_body(png_structp png, png_infop info, PngState& st) {
  png_set_read_fn(png, &st, png_read_memory);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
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
  if (!within_limit(width, height, static_cast<std::uint64_t>(channels) * (depth == 16 ? 2 : 1), st.limit)) {
    st.too_large = true;
    return false;
  }
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != std::size_t{width} * 4) {
    st.message = "unexpected PNG row layout";
    return false;
  }
  st.canvas->start(width, height);
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, st.canvas->row(y), nullptr);
  return true;
}

Result<RgbaImage> decode_png(std::string_view bytes, bool keep, std::size_t limit) {
  Canvas canvas;
  canvas.keep = keep;
  PngState st;
  st.data = bytes;
  st.canvas = &canvas;
  st.limit = limit;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, png_on_error, png_on_warning);
  if (!png) return fail("cannot create PNG reader");
  png_infop info = png_create_info_struct(png);
  struct Guard {
    png_structp* png;
    png_infop* info;
    ~Guard() { png_destroy_read_struct(png, info, nullptr); }
  } guard{&png, &info};
  if (!info) return fail("cannot create PNG reader");
  if (setjmp(png_jmpbuf(png))) return fail(st.message);
  if (!png_decode_body(png, info, st)) return st.too_large ? too_large() : fail(st.message);
  return std::move(canvas.image);
}

void png_write_memory(png_structp png, png_bytep data, png_size_t n) {
  auto* st = static_cast<PngState*>(png_get_io_ptr(png));
  st->out->append(reinterpret_cast<const char*>(data), n);
}
void png_flush_memory(png_structp) {}

bool png_encode_body(png_structp png, png_infop info, PngState& st, const RgbaImage& image) {
  png_set_write_fn(png, &st, png_write_memory, png_flush_memory);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < image.height; ++y)
    png_write_row(png, image.pixels.data() + std::size_t{y} * image.width * 4);
  png_write_end(png, nullptr);
  return true;
}

// ---- JPEG ------------------------------------------------------------------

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

// ---- GIF -------------------------------------------------------------------

struct GifMemory {
  std::string_view data;
  std::size_t pos = 0;
};

int gif_read(GifFileType* gif, GifByteType* out, int n) {
  auto* m = static_cast<GifMemory*>(gif->UserData);
  const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(n), m->data.size() - m->pos);
  std::memcpy(out, m->data.data() + m->pos, count);
  m->pos += count;
  return static_cast<int>(count);
}

// The first frame drawn on a transparent canvas of the logical screen's size.
Result<RgbaImage> decode_gif(std::string_view bytes, bool keep, std::size_t limit) {
  GifMemory memory{bytes};
  int status = 0;
  GifFileType* gif = DGifOpen(&memory, gif_read, &status);
  if (!gif) return fail(GifErrorString(status) ? GifErrorString(status) : "gif error");
  struct Guard {
    GifFileType* g;
    ~Guard() {
      int e = 0;
      DGifCloseFile(g, &e);
    }
  } guard{gif};
  const auto bad = [&] {
    const char* text = GifErrorString(gif->Error);
    return fail(text ? text : "damaged GIF data");
  };
  const std::uint32_t width = static_cast<std::uint32_t>(std::max(gif->SWidth, 0));
  const std::uint32_t height = static_cast<std::uint32_t>(std::max(gif->SHeight, 0));
  if (!within_limit(width, height, 4, limit)) return too_large();
  RgbaImage image;
  image.width = width;
  image.height = height;
  if (keep) image.pixels.assign(std::size_t{width} * height * 4, 0);
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) != GIF_OK) return bad();
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) != GIF_OK) return bad();
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4 && (ext[1] & 1)) transparent = ext[4];
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) != GIF_OK) return bad();
      }
    } else if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif) != GIF_OK) return bad();
      const GifImageDesc& desc = gif->Image;
      const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
      if (!map || desc.Width <= 0 || desc.Height <= 0) return fail("GIF frame without colours or size");
      if (!within_limit(static_cast<std::uint32_t>(desc.Width), static_cast<std::uint32_t>(desc.Height), 1, limit))
        return too_large();
      std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
      const auto draw = [&](int y) {
        if (!keep) return;
        const int cy = desc.Top + y;
        if (cy < 0 || static_cast<std::uint32_t>(cy) >= height) return;
        for (int x = 0; x < desc.Width; ++x) {
          const int cx = desc.Left + x;
          const int index = line[static_cast<std::size_t>(x)];
          if (cx < 0 || static_cast<std::uint32_t>(cx) >= width || index == transparent || index >= map->ColorCount)
            continue;
          std::uint8_t* p = image.pixels.data() + (std::size_t{static_cast<std::uint32_t>(cy)} * width + cx) * 4;
          p[0] = map->Colors[index].Red;
          p[1] = map->Colors[index].Green;
          p[2] = map->Colors[index].Blue;
          p[3] = 255;
        }
      };
      if (desc.Interlace) {
        constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass)
          for (int y = start[pass]; y < desc.Height; y += step[pass]) {
            if (DGifGetLine(gif, line.data(), desc.Width) != GIF_OK) return bad();
            draw(y);
          }
      } else {
        for (int y = 0; y < desc.Height; ++y) {
          if (DGifGetLine(gif, line.data(), desc.Width) != GIF_OK) return bad();
          draw(y);
        }
      }
      return image;
    } else if (type == TERMINATE_RECORD_TYPE) {
      return fail("GIF without an image");
    }
  }
}

// ---- WebP ------------------------------------------------------------------

Result<RgbaImage> decode_webp(std::string_view bytes, bool keep, std::size_t limit) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return fail("damaged WebP data");
  const bool rgba = features.has_alpha || features.has_animation;
  if (!within_limit(static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height),
                    rgba ? 4 : 3, limit))
    return too_large();
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return fail("cannot set up the WebP decoder");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  const WebPData input{data, bytes.size()};
  WebPAnimDecoder* decoder = WebPAnimDecoderNew(&input, &options);
  if (!decoder) return fail("damaged WebP data");
  struct Guard {
    WebPAnimDecoder* d;
    ~Guard() { WebPAnimDecoderDelete(d); }
  } guard{decoder};
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(decoder, &info)) return fail("damaged WebP data");
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(decoder, &frame, &timestamp) || !frame) return fail("damaged WebP data");
  RgbaImage image;
  image.width = info.canvas_width;
  image.height = info.canvas_height;
  if (keep) image.pixels.assign(frame, frame + std::size_t{image.width} * image.height * 4);
  return image;
}

// ---- TIFF ------------------------------------------------------------------

struct TiffMemory {
  std::string_view data;
  std::uint64_t pos = 0;
  std::string message;
};

tsize_t tiff_read(thandle_t h, tdata_t out, tsize_t n) {
  auto* m = static_cast<TiffMemory*>(h);
  if (n < 0 || m->pos >= m->data.size()) return 0;
  const std::size_t count = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), m->data.size() - m->pos);
  std::memcpy(out, m->data.data() + m->pos, count);
  m->pos += count;
  return static_cast<tsize_t>(count);
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t tiff_seek(thandle_t h, toff_t offset, int whence) {
  auto* m = static_cast<TiffMemory*>(h);
  std::uint64_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->data.size() : 0;
  m->pos = base + offset;
  return m->pos;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffMemory*>(h)->data.size(); }
int tiff_map(thandle_t h, tdata_t* base, toff_t* size) {
  auto* m = static_cast<TiffMemory*>(h);
  *base = const_cast<char*>(m->data.data());
  *size = m->data.size();
  return 1;
}
void tiff_unmap(thandle_t, tdata_t, toff_t) {}
int tiff_on_error(TIFF*, void* user, const char*, const char* format, va_list args) {
  auto* m = static_cast<TiffMemory*>(user);
  if (m->message.empty()) {
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    m->message = text;
  }
  return 1;
}
int tiff_on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

Result<RgbaImage> decode_tiff(std::string_view bytes, bool keep, std::size_t limit) {
  TiffMemory memory{bytes};
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) return fail("cannot set up the TIFF decoder");
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(limit));
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_on_error, &memory);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_on_warning, &memory);
  TIFF* tif = TIFFClientOpenExt("upload", "r", &memory, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                tiff_map, tiff_unmap, options);
  TIFFOpenOptionsFree(options);
  const auto bad = [&] { return fail(memory.message.empty() ? "damaged TIFF data" : memory.message); };
  if (!tif) return bad();
  struct Guard {
    TIFF* t;
    ~Guard() { TIFFClose(t); }
  } guard{tif};
  std::uint32_t width = 0, height = 0;
  std::uint16_t samples = 1, bits = 1;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height)) return bad();
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  if (!within_limit(width, height, std::uint64_t{samples} * std::max<std::uint64_t>(1, (bits + 7u) / 8u), limit))
    return too_large();
  char reason[1024] = {};
  if (!TIFFRGBAImageOK(tif, reason)) return fail(reason);
  TIFFRGBAImage reader;
  if (!TIFFRGBAImageBegin(&reader, tif, 0, reason)) return fail(reason);
  struct ReaderGuard {
    TIFFRGBAImage* r;
    ~ReaderGuard() { TIFFRGBAImageEnd(r); }
  } reader_guard{&reader};
  reader.req_orientation = ORIENTATION_TOPLEFT;
  RgbaImage image;
  image.width = width;
  image.height = height;
  if (keep) image.pixels.assign(std::size_t{width} * height * 4, 0);
  // Rows in bands, so that a check without keeping never holds the whole image.
  const std::uint32_t band = keep ? std::max<std::uint32_t>(height, 1) : 64;
  std::vector<std::uint32_t> raster(std::size_t{width} * std::min(band, std::max<std::uint32_t>(height, 1)));
  for (std::uint32_t y = 0; y < height; y += band) {
    const std::uint32_t rows = std::min(band, height - y);
    reader.row_offset = static_cast<int>(y);
    reader.col_offset = 0;
    if (!TIFFRGBAImageGet(&reader, raster.data(), width, rows)) return bad();
    if (!keep) continue;
    for (std::size_t i = 0; i < std::size_t{width} * rows; ++i) {
      const std::uint32_t p = raster[i];
      std::uint8_t* out = image.pixels.data() + (std::size_t{y} * width) * 4 + i * 4;
      const unsigned a = TIFFGetA(p);
      unsigned c[3] = {TIFFGetR(p), TIFFGetG(p), TIFFGetB(p)};
      // The reader hands alpha premultiplied; the image keeps it straight.
      if (a != 0 && a != 255)
        for (auto& v : c) v = std::min(255u, (v * 255 + a / 2) / a);
      out[0] = static_cast<std::uint8_t>(c[0]);
      out[1] = static_cast<std::uint8_t>(c[1]);
      out[2] = static_cast<std::uint8_t>(c[2]);
      out[3] = static_cast<std::uint8_t>(a);
    }
  }
  return image;
}

// ---- BMP and the DIB inside icons ------------------------------------------

constexpr std::uint32_t kBiRgb = 0, kBiRle8 = 1, kBiRle4 = 2, kBiBitfields = 3, kBiAlphaBitfields = 6;

struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;
  explicit Channel(std::uint32_t m = 0) : mask(m) {
    if (!m) return;
    shift = std::countr_zero(m);
    max = m >> shift;
    // Holes: the whole span, which may be all 32 bits.
    if ((max & (max + 1)) != 0) max = static_cast<std::uint32_t>((std::uint64_t{1} << std::bit_width(max)) - 1);
  }
  std::uint8_t get(std::uint32_t px) const {
    if (!mask) return 0;
    const std::uint32_t v = (px & mask) >> shift;
    if (max == 255) return static_cast<std::uint8_t>(v);
    return static_cast<std::uint8_t>((std::uint64_t{v} * 255 + max / 2) / max);
  }
};

// `dib` starts at the info header; `pixels_at` is where the pixel rows start
// relative to it (0: right after the header, masks and palette). Icons hold
// two bitmaps in a doubled height: the colours, then a 1-bit transparency mask.
Result<RgbaImage> decode_dib(std::string_view dib, std::size_t pixels_at, bool icon, std::size_t limit) {
  if (dib.size() < 12) return fail("BMP header cut short");
  const std::uint32_t header = u32le(dib, 0);
  std::int64_t width = 0, height = 0;
  std::uint32_t bits = 0, compression = kBiRgb, colours_used = 0;
  std::uint32_t masks[4] = {0, 0, 0, 0};
  std::size_t palette_at = 0, palette_entry = 4;
  if (header == 12) {
    width = u16le(dib, 4);
    height = u16le(dib, 6);
    bits = u16le(dib, 10);
    palette_at = 12;
    palette_entry = 3;
  } else if (header >= 40 && header <= dib.size()) {
    width = static_cast<std::int32_t>(u32le(dib, 4));
    height = static_cast<std::int32_t>(u32le(dib, 8));
    bits = u16le(dib, 14);
    compression = u32le(dib, 16);
    colours_used = u32le(dib, 32);
    palette_at = header;
    if (compression == kBiBitfields || compression == kBiAlphaBitfields) {
      if (header >= 52) {
        for (int i = 0; i < 3; ++i) masks[i] = u32le(dib, 40 + 4 * i);
        if (header >= 56) masks[3] = u32le(dib, 52);
      } else {
        const std::size_t count = compression == kBiAlphaBitfields ? 4 : 3;
        if (dib.size() < header + 4 * count) return fail("BMP masks cut short");
        for (std::size_t i = 0; i < count; ++i) masks[i] = u32le(dib, header + 4 * i);
        palette_at += 4 * count;
      }
    }
  } else {
    return fail("unknown BMP header");
  }
  const bool top_down = height < 0;
  if (top_down) height = -height;
  if (icon) height /= 2;
  if (width <= 0 || width > 0x7fffffff || height > 0x7fffffff) return fail("bad BMP size");
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return fail("bad BMP depth");
  const bool rle = compression == kBiRle8 || compression == kBiRle4;
  if (rle && (top_down || (compression == kBiRle8 && bits != 8) || (compression == kBiRle4 && bits != 4)))
    return fail("bad BMP compression");
  if (!rle && compression != kBiRgb && compression != kBiBitfields && compression != kBiAlphaBitfields)
    return fail("unsupported BMP compression");
  if ((compression == kBiBitfields || compression == kBiAlphaBitfields) && bits != 16 && bits != 32)
    return fail("bad BMP bit fields");
  const bool bitfield_alpha = (compression == kBiBitfields || compression == kBiAlphaBitfields) && masks[3] != 0;
  const std::uint32_t w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(height);
  if (!within_limit(w, h, icon || bitfield_alpha ? 4 : 3, limit)) return too_large();

  std::vector<std::array<std::uint8_t, 3>> palette;  // R, G, B
  if (bits <= 8) {
    std::size_t count = colours_used ? colours_used : (std::size_t{1} << bits);
    count = std::min<std::size_t>(count, std::size_t{1} << bits);
    if (palette_at + count * palette_entry > dib.size()) return fail("BMP palette cut short");
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = palette_at + i * palette_entry;
      palette.push_back({static_cast<std::uint8_t>(dib[at + 2]), static_cast<std::uint8_t>(dib[at + 1]),
                         static_cast<std::uint8_t>(dib[at])});
    }
    palette_at += count * palette_entry;
  }
  if (pixels_at == 0) pixels_at = palette_at;
  if (pixels_at > dib.size()) return fail("BMP pixels missing");
  const std::string_view data = dib.substr(pixels_at);

  RgbaImage image;
  image.width = w;
  image.height = h;
  image.pixels.assign(std::size_t{w} * h * 4, 0);
  const auto put_index = [&](std::uint8_t* p, std::uint32_t index) {
    if (index < palette.size()) {
      p[0] = palette[index][0], p[1] = palette[index][1], p[2] = palette[index][2];
    }
    p[3] = 255;
  };
  const auto out_row = [&](std::uint32_t stored) {
    const std::uint32_t y = top_down ? stored : h - 1 - stored;
    return image.pixels.data() + std::size_t{y} * w * 4;
  };
  std::size_t consumed = 0;

  if (rle) {
    // Pixels an escape skips stay black and opaque.
    for (std::uint32_t y = 0; y < h; ++y) {
      std::uint8_t* row = out_row(y);
      for (std::uint32_t x = 0; x < w; ++x) row[4 * x + 3] = 255;
    }
    std::size_t at = 0;
    std::uint32_t x = 0, y = 0;
    const bool four = compression == kBiRle4;
    const auto set = [&](std::uint32_t index) {
      if (x < w && y < h) put_index(out_row(y) + 4 * x, index);
      ++x;
    };
    for (;;) {
      if (at + 2 > data.size()) return fail("BMP RLE data cut short");
      const std::uint8_t count = static_cast<std::uint8_t>(data[at]), value = static_cast<std::uint8_t>(data[at + 1]);
      at += 2;
      if (count > 0) {
        for (unsigned i = 0; i < count; ++i) set(four ? ((i & 1) ? (value & 0x0F) : (value >> 4)) : value);
      } else if (value == 0) {
        x = 0, ++y;
      } else if (value == 1) {
        break;
      } else if (value == 2) {
        if (at + 2 > data.size()) return fail("BMP RLE data cut short");
        x += static_cast<std::uint8_t>(data[at]);
        y += static_cast<std::uint8_t>(data[at + 1]);
        at += 2;
      } else {
        const std::size_t bytes = four ? (value + 1u) / 2u : value;
        if (at + bytes > data.size()) return fail("BMP RLE data cut short");
        for (unsigned i = 0; i < value; ++i) {
          const auto b = static_cast<std::uint8_t>(data[at + (four ? i / 2 : i)]);
          set(four ? ((i & 1) ? (b & 0x0F) : (b >> 4)) : b);
        }
        at += (bytes + 1) & ~std::size_t{1};
      }
      if (y >= h) break;
    }
    return image;
  }

  const std::size_t stride = ((std::size_t{w} * bits + 31) / 32) * 4;
  if (stride * h > data.size()) return fail("BMP pixels cut short");
  consumed = stride * h;
  Channel r(0x00FF0000), g(0x0000FF00), b(0x000000FF), a(0);
  if (bits == 16) r = Channel(0x7C00), g = Channel(0x03E0), b = Channel(0x001F);
  if (compression == kBiBitfields || compression == kBiAlphaBitfields)
    r = Channel(masks[0]), g = Channel(masks[1]), b = Channel(masks[2]), a = Channel(masks[3]);
  const bool icon_alpha = icon && bits == 32 && compression == kBiRgb;
  bool any_alpha = false;
  for (std::uint32_t sy = 0; sy < h; ++sy) {
    const auto* src = reinterpret_cast<const std::uint8_t*>(data.data()) + stride * sy;
    std::uint8_t* p = out_row(sy);
    for (std::uint32_t x = 0; x < w; ++x, p += 4) {
      if (bits <= 8) {
        const std::size_t bit = std::size_t{x} * bits;
        const std::uint32_t index = (src[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        put_index(p, index);
      } else if (bits == 24) {
        p[0] = src[3 * x + 2], p[1] = src[3 * x + 1], p[2] = src[3 * x], p[3] = 255;
      } else {
        const std::uint32_t px = bits == 16 ? std::uint32_t{src[2 * x]} | (std::uint32_t{src[2 * x + 1]} << 8)
                                            : u32le(std::string_view(reinterpret_cast<const char*>(src) + 4 * x, 4), 0);
        p[0] = r.get(px), p[1] = g.get(px), p[2] = b.get(px);
        p[3] = icon_alpha ? static_cast<std::uint8_t>(px >> 24) : a.mask ? a.get(px) : 255;
        if (icon_alpha && p[3] != 0) any_alpha = true;
      }
    }
  }
  if (icon) {
    // The 1-bit mask: a set bit is a transparent pixel. It decides only where
    // the colours carry no alpha of their own.
    const bool use_mask = !(icon_alpha && any_alpha);
    if (icon_alpha && !any_alpha)
      for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
    const std::size_t mask_stride = ((std::size_t{w} + 31) / 32) * 4;
    if (use_mask && data.size() >= consumed + mask_stride * h) {
      for (std::uint32_t sy = 0; sy < h; ++sy) {
        const auto* src = reinterpret_cast<const std::uint8_t*>(data.data()) + consumed + mask_stride * sy;
        std::uint8_t* p = out_row(sy);
        for (std::uint32_t x = 0; x < w; ++x)
          if ((src[x / 8] >> (7 - x % 8)) & 1) p[4 * x + 3] = 0;
      }
    }
  }
  return image;
}

Result<RgbaImage> decode_bmp(std::string_view bytes, std::size_t limit) {
  if (bytes.size() < 14 + 12 || !starts_with(bytes, "BM")) return fail("BMP header cut short");
  const std::uint32_t offset = u32le(bytes, 10);
  if (offset < 14 + 12 || offset > bytes.size()) return fail("bad BMP pixel offset");
  return decode_dib(bytes.substr(14), offset - 14, false, limit);
}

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

}  // namespace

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

Result<RgbaImage> decode_image(std::string_view bytes, bool keep_pixels, std::size_t limit) {
  const auto format = sniff_image_format(bytes);
  if (!format) return fail("unknown image format");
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
  return fail("unknown image format");
}

Result<std::string> encode_png(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t{image.width} * image.height * 4)
    return fail("nothing to encode");
  std::string out;
  PngState st;
  st.out = &out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &st, png_on_error, png_on_warning);
  if (!png) return fail("cannot create PNG writer");
  png_infop info = png_create_info_struct(png);
  struct Guard {
    png_structp* png;
    png_infop* info;
    ~Guard() { png_destroy_write_struct(png, info); }
  } guard{&png, &info};
  if (!info) return fail("cannot create PNG writer");
  if (setjmp(png_jmpbuf(png))) return fail(st.message);
  png_encode_body(png, info, st, image);
  return out;
}

std::string build_dib(const RgbaImage& image) {
  const std::size_t row = std::size_t{image.width} * 4;
  const std::size_t size = row * image.height;
  std::string out(40 + size, '\0');
  put32(out, 0, 40);
  put32(out, 4, image.width);
  put32(out, 8, image.height);
  put16(out, 12, 1);
  put16(out, 14, 32);
  put32(out, 16, 0);
  put32(out, 20, static_cast<std::uint32_t>(size));
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* src = image.pixels.data() + std::size_t{image.height - 1 - y} * row;
    char* dst = out.data() + 40 + std::size_t{y} * row;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      dst[4 * x] = static_cast<char>(src[4 * x + 2]);
      dst[4 * x + 1] = static_cast<char>(src[4 * x + 1]);
      dst[4 * x + 2] = static_cast<char>(src[4 * x]);
      dst[4 * x + 3] = static_cast<char>(src[4 * x + 3]);
    }
  }
  return out;
}

std::string build_bmp_file(const RgbaImage& image) {
  const std::string dib = build_dib(image);
  std::string out(14, '\0');
  out[0] = 'B';
  out[1] = 'M';
  put32(out, 2, static_cast<std::uint32_t>(14 + dib.size()));
  put32(out, 10, 14 + 40);
  out += dib;
  return out;
}

}  // namespace tandry_platform
