// GIF through giflib: the first frame.
#include "platform/image_formats.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <gif_lib.h>

namespace tandry_platform::image_formats {

using common::fail;
using common::Result;

namespace {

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

}  // namespace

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

}  // namespace tandry_platform::image_formats
