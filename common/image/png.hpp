// PNG files to pixels and back, through libpng, in memory.
//
// Two layouts serve the two kinds of reader: uploads checked and pasted as 8-bit RGBA, and
// pictures kept in the channels their file has (screenshots, icons). Limits are checked from
// the header, before any pixel buffer exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"

namespace common::png {

// Rows top-down, each `width * channels` samples of `bit_depth` bits.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 0;  // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
  std::uint8_t bit_depth = 8;
  std::vector<std::uint8_t> pixels;
};

enum class Layout {
  // 8-bit RGBA whatever the file holds: palettes and grey expanded, a missing alpha opaque,
  // 16-bit samples scaled; the samples as stored (no gamma applied).
  rgba,
  // The file's own channels (a tRNS chunk adds alpha) in 8 bits, the colours brought to sRGB
  // from the file's gamma as libpng's simplified reader does. A 16-bit file gives only its size
  // and channels, with `bit_depth` 16 and no pixels.
  stored,
};

struct DecodeOptions {
  Layout layout = Layout::rgba;
  // Past either limit the file is refused with ErrorKind::too_large. `max_bytes` counts the
  // decoded size in the file's own sample layout (channels, 1 or 2 bytes a sample).
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  std::uint64_t max_pixels = std::numeric_limits<std::uint64_t>::max();
  // The widest and tallest file read at all (libpng's own default is 1000000); wider is damaged.
  std::uint32_t max_side = 1000000;
  // False: every row is decoded and checked but not kept (only one is held at a time), and the
  // result holds only the size and layout.
  bool keep_pixels = true;
};

// The whole of `bytes` as one image. Errors carry libpng's reason; data that ends early has
// ErrorKind::ended, a refusal by size ErrorKind::too_large.
common::Result<Image> decode(std::string_view bytes, const DecodeOptions& options = {});

struct EncodeOptions {
  // An sRGB chunk (perceptual intent) before the pixels, as libpng's simplified writer puts.
  bool srgb_chunk = false;
};

// A complete PNG file of 8-bit rows, `channels` (1 to 4, as in Image) samples a pixel.
common::Result<std::string> encode(std::uint32_t width, std::uint32_t height, std::uint8_t channels,
                                   std::span<const std::uint8_t> pixels, const EncodeOptions& options = {});

}  // namespace common::png
