// Element surfaces: where a page's images, canvases, videos and frames lie,
// the pictures cut for them from one viewport screenshot, and the binary media
// packet that carries the "surfaces" message with its PNG attachments.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/formats/media/packet.hpp"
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
  friend bool operator==(const Rect&, const Rect&) = default;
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
  friend bool operator==(const Size&, const Size&) = default;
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
  friend bool operator==(const Surface&, const Surface&) = default;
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
  friend bool operator==(const View&, const View&) = default;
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

// The most pixels a screenshot may have, the decoder's memory for one, and the
// byte limits of one picture, of the pictures of one cycle and of one packet.
inline constexpr std::uint64_t max_screenshot_pixels = 67108864;
inline constexpr std::size_t max_decoded_bytes = 268435456;
inline constexpr std::size_t max_image_bytes = 4194304;
inline constexpr std::size_t max_frame_bytes = 8388608;
inline constexpr std::size_t max_packet_bytes = 33554432;

// PNG in the file's own channels (common/image). Decoding refuses pictures above
// `max_screenshot_pixels`; a 16-bit file decodes to its size and channels only.
common::Result<Image> decode_png(std::string_view png);
common::Result<std::string> encode_png(const Image& image);

// A viewport screenshot: the header's size is checked first (0 or above
// `max_screenshot_pixels`: "截图像素超过上限。"), then the file is decoded within
// `max_decoded_bytes` to 8 bits a sample in its own channels, 16-bit samples cut
// to their high byte. Other faults give the decoder's text.
common::Result<Image> decode_screenshot(std::string_view png);

// The content hash of a picture: SHA-256 of "w:h:bpp:" and its rows, in hex.
std::string image_id(std::uint32_t width, std::uint32_t height, std::uint8_t bpp, std::string_view rows);

// The picture last published for one surface: its id and the size of its PNG.
struct ImageRecord {
  std::string image_id;
  std::size_t length = 0;

  friend bool operator==(const ImageRecord&, const ImageRecord&) = default;
};
using ImageMap = std::map<std::uint64_t, ImageRecord>;

// One cycle's pictures, ready to publish.
struct PreparedFrames {
  Value frames = Value::array();         // one per surface, in view order
  std::vector<std::string> attachments;  // PNG files, in index order
  ImageMap images;                       // replaces the previous map
  std::string signature;                 // the cycle's surfaces and hashes, as compact JSON
};

// The crop of one surface in screenshot pixels.
struct Crop {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const Crop&, const Crop&) = default;
};
// The clip scaled by (sx, sy), its origin inside the picture ("媒体截图超出窗口范围。"
// otherwise), at least one pixel each way and cut at the picture's edges.
common::Result<Crop> crop_of(const Rect& clip, double sx, double sy, std::uint32_t width, std::uint32_t height);

// The whole preparation of one cycle, run off the loop: decodes `screenshot`
// (none: the view has no surfaces, giving no frames and the signature "[]") and
// cuts the frames, attaching PNGs only for pictures not in `previous` under the
// same node id and id.
common::Result<PreparedFrames> prepare_frames(const View& view, const std::optional<std::string>& screenshot,
                                              const ImageMap& previous);
// The same over a decoded screenshot.
common::Result<PreparedFrames> cut_frames(const View& view, const Image& screenshot, const ImageMap& previous);

// The pacing of snapshot cycles. The period, from one cycle's start to the
// next, is 100 ms after a cycle that sent a packet, and each cycle that sent
// nothing doubles the last one, up to 500 ms; the next wait is the period less
// the cycle's own time, but at least a quarter of that time and at least
// 10 ms. (Doubling the wait instead of the period never backs off: with
// cycles of 50 ms, twice a wait of 50 ms less the cycle is 50 ms again.)
inline constexpr std::chrono::nanoseconds first_wait = std::chrono::milliseconds(100);
inline constexpr std::chrono::nanoseconds changed_wait = std::chrono::milliseconds(100);
inline constexpr std::chrono::nanoseconds longest_idle_wait = std::chrono::milliseconds(500);
inline constexpr std::chrono::nanoseconds shortest_wait = std::chrono::milliseconds(10);
inline constexpr std::chrono::nanoseconds moved_wait = std::chrono::milliseconds(30);
struct Pacing {
  std::chrono::nanoseconds period;  // kept for the next cycle
  std::chrono::nanoseconds wait;    // until the next cycle starts

  friend bool operator==(const Pacing&, const Pacing&) = default;
};
Pacing next_wait(bool sent, std::chrono::nanoseconds period_before, std::chrono::nanoseconds elapsed);

// {"type":"surfaces","stream","frames"}
Value surfaces_message(const Uuid& stream, Value frames);

// The binary packet: 4-byte big-endian JSON length, the compact JSON, the
// attachments back to back; "媒体消息超过上限。" above 32 MiB. Built in one
// allocation of its final size.
common::Result<Packet> encode_packet(const Value& message, const std::vector<std::string>& attachments);

}  // namespace bridge::media
