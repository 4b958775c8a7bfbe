#include "bridge/formats/media/surfaces.hpp"


#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include "common/core/digest.hpp"
#include "common/image/png.hpp"

namespace bridge::media {
namespace {

bool extent_ok(double v) { return v > 0 && v <= 32768; }

bool rect_ok(const Rect& r) { return std::isfinite(r.x) && std::isfinite(r.y) && extent_ok(r.width) && extent_ok(r.height); }

std::uint32_t clamp_floor(double v) {
  if (!(v > 0)) return 0;
  const double f = std::floor(v);
  return f >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(f);
}

std::uint32_t clamp_extent(double v, std::uint32_t room) {
  double c = std::ceil(v);
  if (!(c >= 1)) c = 1;
  return c >= room ? room : static_cast<std::uint32_t>(c);
}

}  // namespace

common::Result<Rect> Rect::from_json_value(const Value& value) { return common::json::from_value<Rect>(value); }
common::Result<Size> Size::from_json_value(const Value& value) { return common::json::from_value<Size>(value); }
common::Result<Surface> Surface::from_json_value(const Value& value) {
  return common::json::from_value<Surface>(value);
}
common::Result<View> View::from_json_value(const Value& value) { return common::json::from_value<View>(value); }

Value Surface::to_json_value() const { return common::json::to_value(*this); }

bool surface_ok(const Surface& s, const View* viewport) {
  if (s.node_id > members::max_safe_integer || !rect_ok(s.rect) || !rect_ok(s.clip)) return false;
  if (s.layout && (!extent_ok(s.layout->width) || !extent_ok(s.layout->height))) return false;
  if (viewport) {
    if (s.clip.x < 0 || s.clip.y < 0) return false;
    if (!(s.clip.x + s.clip.width <= viewport->width + 0.01) || !(s.clip.y + s.clip.height <= viewport->height + 0.01))
      return false;
  }
  return true;
}

common::Result<View> validate_view(const Value& value) {
  auto view = View::from_json_value(value);
  if (!view) return view;
  const auto bad = [] { return common::fail("媒体区域无效。"); };
  if (!extent_ok(view->width) || !extent_ok(view->height) || view->surfaces.size() > 32) return bad();
  std::set<std::uint64_t> nodes;
  for (const auto& s : view->surfaces)
    if (!surface_ok(s, &*view) || !nodes.insert(s.node_id).second) return bad();
  return view;
}

common::Result<Image> decode_png(std::string_view png) {
  common::png::DecodeOptions options;
  options.layout = common::png::Layout::stored;
  options.max_pixels = max_screenshot_pixels;
  auto image = common::png::decode(png, options);
  if (image.ok()) return image;
  switch (image.error().kind()) {
    case common::ErrorKind::too_large: return common::fail("截图像素超过上限。");
    case common::ErrorKind::ended: return common::fail("invalid PNG: read beyond end of data");
    default: return common::fail("invalid PNG: " + image.error().message());
  }
}

common::Result<std::string> encode_png(const Image& picture) {
  if (picture.bit_depth != 8 || picture.channels < 1 || picture.channels > 4 ||
      picture.pixels.size() != std::size_t(picture.width) * picture.height * picture.channels)
    return common::fail("cannot encode this picture as PNG");
  auto png = common::png::encode(picture.width, picture.height, picture.channels, picture.pixels, {.srgb_chunk = true});
  if (!png.ok()) return common::fail("cannot encode PNG: " + png.error().message());
  return png;
}

common::Result<Image> decode_screenshot(std::string_view png) {
  // The header's size first, before the decoder: IHDR is the first chunk.
  constexpr std::string_view signature("\x89PNG\r\n\x1a\n", 8);
  if (png.size() >= 24 && png.substr(0, 8) == signature && png.substr(12, 4) == "IHDR") {
    const auto be32 = [&](std::size_t at) {
      return (std::uint32_t{static_cast<unsigned char>(png[at])} << 24) |
             (std::uint32_t{static_cast<unsigned char>(png[at + 1])} << 16) |
             (std::uint32_t{static_cast<unsigned char>(png[at + 2])} << 8) |
             std::uint32_t{static_cast<unsigned char>(png[at + 3])};
    };
    const std::uint64_t width = be32(16);
    const std::uint64_t height = be32(20);
    if (width == 0 || height == 0 || width * height > max_screenshot_pixels) return common::fail("截图像素超过上限。");
  }
  common::png::DecodeOptions options;
  options.layout = common::png::Layout::stored;
  options.max_pixels = max_screenshot_pixels;
  options.max_bytes = max_decoded_bytes;
  const auto decoder_error = [](const common::Error& error) {
    if (error.kind() == common::ErrorKind::ended) return common::fail("invalid PNG: read beyond end of data");
    return common::fail("invalid PNG: " + error.message());
  };
  auto image = common::png::decode(png, options);
  if (!image) return decoder_error(image.error());
  if (image->bit_depth != 16) return image;
  // 16-bit samples: the 8-bit RGBA reading scales them, then the file's own
  // channels are taken back out of it.
  const std::uint8_t channels = image->channels;
  options.layout = common::png::Layout::rgba;
  auto rgba = common::png::decode(png, options);
  if (!rgba) return decoder_error(rgba.error());
  if (channels == 4) return rgba;
  constexpr std::uint8_t picks[3][3] = {{0}, {0, 3}, {0, 1, 2}};
  Image out{rgba->width, rgba->height, channels, 8, {}};
  const std::size_t pixels = std::size_t(out.width) * out.height;
  out.pixels.resize(pixels * channels);
  for (std::size_t i = 0; i < pixels; ++i)
    for (std::uint8_t c = 0; c < channels; ++c) out.pixels[i * channels + c] = rgba->pixels[i * 4 + picks[channels - 1][c]];
  return out;
}

std::string image_id(std::uint32_t width, std::uint32_t height, std::uint8_t bpp, std::string_view rows) {
  const std::string header = std::to_string(width) + ":" + std::to_string(height) + ":" + std::to_string(bpp) + ":";
  return common::sha256_hex({header, rows});
}

common::Result<Crop> crop_of(const Rect& clip, double sx, double sy, std::uint32_t width, std::uint32_t height) {
  const std::uint32_t x0 = clamp_floor(clip.x * sx);
  const std::uint32_t y0 = clamp_floor(clip.y * sy);
  if (x0 >= width || y0 >= height) return common::fail("媒体截图超出窗口范围。");
  return Crop{x0, y0, clamp_extent(clip.width * sx, width - x0), clamp_extent(clip.height * sy, height - y0)};
}

common::Result<PreparedFrames> cut_frames(const View& view, const Image& shot, const ImageMap& previous) {
  if (shot.width == 0 || shot.height == 0 || std::uint64_t(shot.width) * shot.height > max_screenshot_pixels)
    return common::fail("截图像素超过上限。");
  if (shot.bit_depth != 8 || shot.channels < 1 || shot.channels > 4 ||
      shot.pixels.size() != std::size_t(shot.width) * shot.height * shot.channels)
    return common::fail("截图像素格式无效。");
  const std::uint8_t bpp = shot.channels;
  const double sx = shot.width / view.width;
  const double sy = shot.height / view.height;
  PreparedFrames out;
  Value signature = Value::array();
  std::size_t total = 0;
  for (const auto& surface : view.surfaces) {
    auto crop = crop_of(surface.clip, sx, sy, shot.width, shot.height);
    if (!crop) return std::move(crop).error();
    const auto [x0, y0, w, h] = *crop;
    Image picture{w, h, bpp, 8, {}};
    picture.pixels.reserve(std::size_t(w) * h * bpp);
    const std::size_t stride = std::size_t(shot.width) * bpp;
    for (std::uint32_t row = 0; row < h; ++row) {
      const auto* start = shot.pixels.data() + (std::size_t(y0) + row) * stride + std::size_t(x0) * bpp;
      picture.pixels.insert(picture.pixels.end(), start, start + std::size_t(w) * bpp);
    }
    const std::string_view rows(reinterpret_cast<const char*>(picture.pixels.data()), picture.pixels.size());
    std::string id = image_id(w, h, bpp, rows);
    Value described = surface.to_json_value();
    Value frame = described;
    frame["imageId"] = id;
    std::size_t length = 0;
    auto known = previous.find(surface.node_id);
    if (known != previous.end() && known->second.image_id == id) {
      length = known->second.length;
    } else {
      auto png = encode_png(picture);
      if (!png) return std::move(png).error();
      if (png->size() > max_image_bytes) return common::fail("媒体截图超过单帧上限。");
      length = png->size();
      frame["image"] = Value{{"$bytes", out.attachments.size()}, {"length", length}};
      out.attachments.push_back(std::move(*png));
    }
    total += length;
    if (total > max_frame_bytes) return common::fail("媒体画面超过传输上限。");
    signature.push_back(Value{{"hash", id}, {"surface", std::move(described)}});
    out.images[surface.node_id] = ImageRecord{std::move(id), length};
    out.frames.push_back(std::move(frame));
  }
  out.signature = common::json::write(signature);
  return out;
}

common::Result<PreparedFrames> prepare_frames(const View& view, const std::optional<std::string>& screenshot,
                                              const ImageMap& previous) {
  if (!screenshot) {
    PreparedFrames empty;
    empty.signature = "[]";
    return empty;
  }
  auto image = decode_screenshot(*screenshot);
  if (!image) return std::move(image).error();
  return cut_frames(view, *image, previous);
}

Pacing next_wait(bool sent, std::chrono::nanoseconds period_before, std::chrono::nanoseconds elapsed) {
  const std::chrono::nanoseconds period = sent ? changed_wait : std::min(2 * period_before, longest_idle_wait);
  const std::chrono::nanoseconds rest = elapsed < period ? period - elapsed : std::chrono::nanoseconds(0);
  return {period, std::max({rest, elapsed / 4, shortest_wait})};
}

Value surfaces_message(const Uuid& stream, Value frames) {
  return Value{{"type", "surfaces"}, {"stream", stream.to_string()}, {"frames", std::move(frames)}};
}

common::Result<Packet> encode_packet(const Value& message, const std::vector<std::string>& attachments) {
  const std::string json = common::json::write(message);
  std::size_t total = 4 + json.size();
  for (const auto& a : attachments) total += a.size();
  if (total > max_packet_bytes) return common::fail("媒体消息超过上限。");
  Packet out(total);
  const auto n = static_cast<std::uint32_t>(json.size());
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>((n >> 16) & 0xFF);
  out[2] = static_cast<std::uint8_t>((n >> 8) & 0xFF);
  out[3] = static_cast<std::uint8_t>(n & 0xFF);
  auto* at = out.data() + 4;
  at = std::copy(json.begin(), json.end(), at);
  for (const auto& a : attachments) at = std::copy(a.begin(), a.end(), at);
  return out;
}

}  // namespace bridge::media
