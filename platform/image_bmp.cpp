// BMP files and the device-independent bitmaps inside them and inside icons: reading (core and
// info headers, palettes, bit fields, RLE4 and RLE8) and the 32-bit form the clipboard carries.
#include "platform/image_formats.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

namespace tandry_platform::image_formats {

using common::fail;
using common::Result;

namespace {

constexpr std::uint32_t kBiRgb = 0, kBiRle8 = 1, kBiRle4 = 2, kBiBitfields = 3, kBiAlphaBitfields = 6;

// What the info header says, checked.
struct DibHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;  // of the colours alone, for an icon
  bool top_down = false;
  std::uint32_t bits = 0;
  std::uint32_t compression = kBiRgb;
  std::uint32_t colours_used = 0;
  std::uint32_t masks[4] = {0, 0, 0, 0};  // R, G, B, A with bit fields
  std::size_t palette_at = 0;             // after the header and any masks
  std::size_t palette_entry = 4;

  bool rle() const { return compression == kBiRle8 || compression == kBiRle4; }
  bool bit_fields() const { return compression == kBiBitfields || compression == kBiAlphaBitfields; }
};

Result<DibHeader> read_dib_header(std::string_view dib, bool icon) {
  if (dib.size() < 12) return fail("BMP header cut short");
  const std::uint32_t size = u32le(dib, 0);
  DibHeader h;
  std::int64_t width = 0, height = 0;
  if (size == 12) {
    width = u16le(dib, 4);
    height = u16le(dib, 6);
    h.bits = u16le(dib, 10);
    h.palette_at = 12;
    h.palette_entry = 3;
  } else if (size >= 40 && size <= dib.size()) {
    width = static_cast<std::int32_t>(u32le(dib, 4));
    height = static_cast<std::int32_t>(u32le(dib, 8));
    h.bits = u16le(dib, 14);
    h.compression = u32le(dib, 16);
    h.colours_used = u32le(dib, 32);
    h.palette_at = size;
    if (h.bit_fields()) {
      if (size >= 52) {
        for (int i = 0; i < 3; ++i) h.masks[i] = u32le(dib, 40 + 4 * i);
        if (size >= 56) h.masks[3] = u32le(dib, 52);
      } else {
        const std::size_t count = h.compression == kBiAlphaBitfields ? 4 : 3;
        if (dib.size() < size + 4 * count) return fail("BMP masks cut short");
        for (std::size_t i = 0; i < count; ++i) h.masks[i] = u32le(dib, size + 4 * i);
        h.palette_at += 4 * count;
      }
    }
  } else {
    return fail("unknown BMP header");
  }
  h.top_down = height < 0;
  if (h.top_down) height = -height;
  if (icon) height /= 2;
  if (width <= 0 || width > 0x7fffffff || height > 0x7fffffff) return fail("bad BMP size");
  const std::uint32_t bits = h.bits;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return fail("bad BMP depth");
  if (h.rle() && (h.top_down || (h.compression == kBiRle8 && bits != 8) || (h.compression == kBiRle4 && bits != 4)))
    return fail("bad BMP compression");
  if (!h.rle() && h.compression != kBiRgb && !h.bit_fields()) return fail("unsupported BMP compression");
  if (h.bit_fields() && bits != 16 && bits != 32) return fail("bad BMP bit fields");
  h.width = static_cast<std::uint32_t>(width);
  h.height = static_cast<std::uint32_t>(height);
  return h;
}

// The colours of an indexed bitmap (R, G, B), and where they end.
struct Palette {
  std::vector<std::array<std::uint8_t, 3>> colours;
  std::size_t end = 0;
};

Result<Palette> read_palette(std::string_view dib, const DibHeader& h) {
  Palette palette;
  palette.end = h.palette_at;
  if (h.bits > 8) return palette;
  std::size_t count = h.colours_used ? h.colours_used : (std::size_t{1} << h.bits);
  count = std::min<std::size_t>(count, std::size_t{1} << h.bits);
  if (h.palette_at + count * h.palette_entry > dib.size()) return fail("BMP palette cut short");
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = h.palette_at + i * h.palette_entry;
    palette.colours.push_back({static_cast<std::uint8_t>(dib[at + 2]), static_cast<std::uint8_t>(dib[at + 1]),
                               static_cast<std::uint8_t>(dib[at])});
  }
  palette.end += count * h.palette_entry;
  return palette;
}

// Where the decoded pixels go: stored rows are bottom-up unless the header says otherwise.
struct DibCanvas {
  const DibHeader& header;
  const Palette& palette;
  RgbaImage& image;

  std::uint8_t* row(std::uint32_t stored) const {
    const std::uint32_t y = header.top_down ? stored : header.height - 1 - stored;
    return image.pixels.data() + std::size_t{y} * header.width * 4;
  }
  void put_index(std::uint8_t* p, std::uint32_t index) const {
    if (index < palette.colours.size()) {
      const auto& c = palette.colours[index];
      p[0] = c[0], p[1] = c[1], p[2] = c[2];
    }
    p[3] = 255;
  }
};

// One colour channel of a bit-fields pixel, scaled to 8 bits.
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

struct BitFields {
  Channel r, g, b, a;
};

// The channels of 16- and 32-bit pixels: the header's masks, else 5-5-5 or 8-8-8.
BitFields bit_fields_of(const DibHeader& h) {
  if (h.bit_fields()) return {Channel(h.masks[0]), Channel(h.masks[1]), Channel(h.masks[2]), Channel(h.masks[3])};
  if (h.bits == 16) return {Channel(0x7C00), Channel(0x03E0), Channel(0x001F), Channel(0)};
  return {Channel(0x00FF0000), Channel(0x0000FF00), Channel(0x000000FF), Channel(0)};
}

Result<void> decode_rle(std::string_view data, const DibCanvas& canvas) {
  const std::uint32_t w = canvas.header.width, h = canvas.header.height;
  // Pixels an escape skips stay black and opaque.
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* row = canvas.row(y);
    for (std::uint32_t x = 0; x < w; ++x) row[4 * x + 3] = 255;
  }
  std::size_t at = 0;
  std::uint32_t x = 0, y = 0;
  const bool four = canvas.header.compression == kBiRle4;
  const auto set = [&](std::uint32_t index) {
    if (x < w && y < h) canvas.put_index(canvas.row(y) + 4 * x, index);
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
  return common::ok();
}

// Uncompressed rows (indexed, 24-bit, or 16/32-bit through bit fields). Returns whether an
// icon's 32-bit colours carried any alpha of their own.
Result<bool> decode_rows(std::string_view data, bool icon, const DibCanvas& canvas) {
  const DibHeader& hd = canvas.header;
  const std::uint32_t w = hd.width, h = hd.height, bits = hd.bits;
  const std::size_t stride = ((std::size_t{w} * bits + 31) / 32) * 4;
  if (stride * h > data.size()) return fail("BMP pixels cut short");
  const BitFields fields = bit_fields_of(hd);
  const bool icon_alpha = icon && bits == 32 && hd.compression == kBiRgb;
  bool any_alpha = false;
  for (std::uint32_t sy = 0; sy < h; ++sy) {
    const auto* src = reinterpret_cast<const std::uint8_t*>(data.data()) + stride * sy;
    std::uint8_t* p = canvas.row(sy);
    for (std::uint32_t x = 0; x < w; ++x, p += 4) {
      if (bits <= 8) {
        const std::size_t bit = std::size_t{x} * bits;
        const std::uint32_t index = (src[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        canvas.put_index(p, index);
      } else if (bits == 24) {
        p[0] = src[3 * x + 2], p[1] = src[3 * x + 1], p[2] = src[3 * x], p[3] = 255;
      } else {
        const std::uint32_t px = bits == 16 ? std::uint32_t{src[2 * x]} | (std::uint32_t{src[2 * x + 1]} << 8)
                                            : u32le(std::string_view(reinterpret_cast<const char*>(src) + 4 * x, 4), 0);
        p[0] = fields.r.get(px), p[1] = fields.g.get(px), p[2] = fields.b.get(px);
        p[3] = icon_alpha ? static_cast<std::uint8_t>(px >> 24) : fields.a.mask ? fields.a.get(px) : 255;
        if (icon_alpha && p[3] != 0) any_alpha = true;
      }
    }
  }
  return any_alpha;
}

// An icon's 1-bit mask after its colours (`data` starts at the colour rows): a set bit is a
// transparent pixel. It decides only where the colours carry no alpha of their own.
void apply_icon_mask(std::string_view data, bool any_alpha, const DibCanvas& canvas) {
  const DibHeader& hd = canvas.header;
  const std::uint32_t w = hd.width, h = hd.height;
  const bool icon_alpha = hd.bits == 32 && hd.compression == kBiRgb;
  const bool use_mask = !(icon_alpha && any_alpha);
  if (icon_alpha && !any_alpha)
    for (std::size_t i = 3; i < canvas.image.pixels.size(); i += 4) canvas.image.pixels[i] = 255;
  const std::size_t consumed = ((std::size_t{w} * hd.bits + 31) / 32) * 4 * h;
  const std::size_t mask_stride = ((std::size_t{w} + 31) / 32) * 4;
  if (use_mask && data.size() >= consumed + mask_stride * h) {
    for (std::uint32_t sy = 0; sy < h; ++sy) {
      const auto* src = reinterpret_cast<const std::uint8_t*>(data.data()) + consumed + mask_stride * sy;
      std::uint8_t* p = canvas.row(sy);
      for (std::uint32_t x = 0; x < w; ++x)
        if ((src[x / 8] >> (7 - x % 8)) & 1) p[4 * x + 3] = 0;
    }
  }
}

}  // namespace

Result<RgbaImage> decode_dib(std::string_view dib, std::size_t pixels_at, bool icon, std::size_t limit) {
  auto header = read_dib_header(dib, icon);
  if (!header.ok()) return std::move(header).error();
  const DibHeader& h = *header;
  const bool bitfield_alpha = h.bit_fields() && h.masks[3] != 0;
  if (!within_limit(h.width, h.height, icon || bitfield_alpha ? 4 : 3, limit)) return too_large();
  auto palette = read_palette(dib, h);
  if (!palette.ok()) return std::move(palette).error();
  if (pixels_at == 0) pixels_at = palette->end;
  if (pixels_at > dib.size()) return fail("BMP pixels missing");
  const std::string_view data = dib.substr(pixels_at);

  RgbaImage image;
  image.width = h.width;
  image.height = h.height;
  image.pixels.assign(std::size_t{h.width} * h.height * 4, 0);
  const DibCanvas canvas{h, *palette, image};
  if (h.rle()) {
    auto decoded = decode_rle(data, canvas);
    if (!decoded.ok()) return std::move(decoded).error();
    return image;
  }
  auto any_alpha = decode_rows(data, icon, canvas);
  if (!any_alpha.ok()) return std::move(any_alpha).error();
  if (icon) apply_icon_mask(data, *any_alpha, canvas);
  return image;
}

Result<RgbaImage> decode_bmp(std::string_view bytes, std::size_t limit) {
  if (bytes.size() < 14 + 12 || !starts_with(bytes, "BM")) return fail("BMP header cut short");
  const std::uint32_t offset = u32le(bytes, 10);
  if (offset < 14 + 12 || offset > bytes.size()) return fail("bad BMP pixel offset");
  return decode_dib(bytes.substr(14), offset - 14, false, limit);
}

}  // namespace tandry_platform::image_formats

namespace tandry_platform {

using image_formats::put16;
using image_formats::put32;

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
