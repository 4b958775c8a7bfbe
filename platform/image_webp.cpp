// WebP through libwebp's demuxing decoder: the first frame on its canvas.
#include "platform/image_formats.hpp"

#include <webp/decode.h>
#include <webp/demux.h>

namespace tandry_platform::image_formats {

using common::fail;
using common::Result;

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

}  // namespace tandry_platform::image_formats
