// Element surfaces: where a page's images, canvases, videos and frames lie,
// the pictures cut for them from one viewport screenshot, and the binary media
// packet that carries the "surfaces" message with its PNG attachments.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/formats/members.hpp"
#include "common/image/png.hpp"

namespace bridge::media {

using common::json::Uuid;
using common::json::Value;

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  static common::Result<Rect> from_json_value(const Value& value);
};
constexpr auto describe(common::json::For<Rect>) {
  using namespace common::json;
  return record<Rect>("Rect", required("x", &Rect::x), required("y", &Rect::y), required("width", &Rect::width),
                      required("height", &Rect::height));
}

struct Size {
  double width = 0;
  double height = 0;

  static common::Result<Size> from_json_value(const Value& value);
};
constexpr auto describe(common::json::For<Size>) {
  using namespace common::json;
  return record<Size>("Size", required("width", &Size::width), required("height", &Size::height));
}

struct Surface {
  std::uint64_t node_id = 0;
  Rect rect;
  Rect clip;
  std::optional<Size> layout;

  static common::Result<Surface> from_json_value(const Value& value);
  // `layout` only when present.
  Value to_json_value() const;
};
constexpr auto describe(common::json::For<Surface>) {
  using namespace common::json;
  return record<Surface>("Surface", required("nodeId", &Surface::node_id), required("rect", &Surface::rect),
                         required("clip", &Surface::clip), defaulted("layout", &Surface::layout))
      .omit_absent();
}

struct View {
  double width = 0;
  double height = 0;
  std::vector<Surface> surfaces;

  static common::Result<View> from_json_value(const Value& value);
};
constexpr auto describe(common::json::For<View>) {
  using namespace common::json;
  return record<View>("View", required("width", &View::width), required("height", &View::height),
                      required("surfaces", &View::surfaces));
}

// The per-surface rules shared by views and video tracks; `viewport` adds the
// rules that tie the clip to the view (origin not negative, extent inside).
bool surface_ok(const Surface& surface, const View* viewport);

// Reads the recorder's surfaces() result and checks it: "媒体区域无效。".
common::Result<View> validate_view(const Value& value);

// A decoded picture: rows of width * channels samples of bit_depth bits.
using Image = common::png::Image;

// The most pixels a screenshot may have.
inline constexpr std::uint64_t max_screenshot_pixels = 67108864;
inline constexpr std::size_t max_image_bytes = 4194304;
inline constexpr std::size_t max_frame_bytes = 8388608;
inline constexpr std::size_t max_packet_bytes = 33554432;

// PNG in the file's own channels (common/image). Decoding refuses pictures above
// `max_screenshot_pixels`; a 16-bit file decodes to its size and channels only.
common::Result<Image> decode_png(std::string_view png);
common::Result<std::string> encode_png(const Image& image);

// The content hash of a picture: SHA-256 of "w:h:bpp:" and its rows, in hex.
std::string image_id(std::uint32_t width, std::uint32_t height, std::uint8_t bpp, std::string_view rows);

// Image ids and PNG sizes by node id, kept from one surfaces step to the next.
struct KnownImage {
  std::string image_id;
  std::size_t size = 0;
};
using ImageTable = std::map<std::uint64_t, KnownImage>;

struct Frames {
  Value frames = Value::array();        // one per surface, in view order
  std::vector<std::string> attachments;  // PNG files, in index order
  ImageTable table;                      // replaces the previous table
};

// Cuts one picture per surface from `screenshot`, attaching PNGs only for
// pictures not already known under the same node id.
common::Result<Frames> prepare_frames(const Image& screenshot, const View& view, const ImageTable& previous);

// {"type":"surfaces","stream","frames"}
Value surfaces_message(const Uuid& stream, Value frames);

// The binary packet: 4-byte big-endian JSON length, the compact JSON, the
// attachments back to back; "媒体消息超过上限。" above 32 MiB.
common::Result<std::string> encode_packet(const Value& message, const std::vector<std::string>& attachments);

}  // namespace bridge::media
