// Surfaces: pictures cut from a real PNG screenshot, their ids, attachments and
// the binary packet.
#include <gtest/gtest.h>

#include <png.h>

#include "bridge/formats/media/surfaces.hpp"
#include "bridge/formats/media/video.hpp"

namespace bridge {
namespace {

namespace j = common::json;
using j::Value;

const j::Uuid stream = *j::Uuid::parse("6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7");

// A 200 x 100 RGBA screenshot: the left half red, the right half a gradient.
media::Image screenshot() {
  media::Image image{200, 100, 4, 8, {}};
  for (std::uint32_t y = 0; y < image.height; ++y)
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const bool left = x < 100;
      image.pixels.insert(image.pixels.end(), {static_cast<std::uint8_t>(left ? 255 : x),
                                               static_cast<std::uint8_t>(left ? 0 : y), 0, 255});
    }
  return image;
}

media::Surface surface(std::uint64_t node, double x, double y, double w, double h) {
  return media::Surface{node, {x, y, w, h}, {x, y, w, h}, std::nullopt};
}

TEST(Surfaces, ImageIdsHashTheHeaderAndTheRows) {
  const std::string rows("\x01\x02\x03\x04\x05\x06", 6);
  EXPECT_EQ(media::image_id(2, 1, 3, rows), "eae59f299684eeea7b98b572d90540a786a80e7b0f3c96e1ea003f79bf0c31aa");
}

TEST(Surfaces, PngRoundTripKeepsThePixels) {
  const auto shot = screenshot();
  auto png = media::encode_png(shot);
  ASSERT_TRUE(png.ok()) << png.error().message();
  auto back = media::decode_png(*png);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->width, 200u);
  EXPECT_EQ(back->channels, 4);
  EXPECT_EQ(back->pixels, shot.pixels);
  EXPECT_FALSE(media::decode_png("not a png").ok());
}

TEST(Surfaces, FramesAttachOnlyChangedPictures) {
  // The view is half the screenshot's size, so every clip is scaled by 2.
  const media::View view{100, 50, {surface(1, 0, 0, 10, 10), surface(2, 20, 10, 10, 10), surface(3, 60, 0, 5.2, 5)}};
  auto first = media::prepare_frames(screenshot(), view, {});
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(first->frames.size(), 3u);
  ASSERT_EQ(first->attachments.size(), 3u);
  // Nodes 1 and 2 show the same red square: one id, an attachment each.
  EXPECT_EQ(first->frames[0]["imageId"], first->frames[1]["imageId"]);
  EXPECT_NE(first->frames[0]["imageId"], first->frames[2]["imageId"]);
  EXPECT_EQ(first->frames[0]["image"], (Value{{"$bytes", 0}, {"length", first->attachments[0].size()}}));
  EXPECT_EQ(first->frames[2]["image"]["$bytes"], 2);
  auto cut = media::decode_png(first->attachments[2]);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->width, 11u);  // ceil(5.2 * 2)
  EXPECT_EQ(cut->height, 10u);
  EXPECT_EQ(first->frames[0].dump(),
            R"({"clip":{"height":10.0,"width":10.0,"x":0.0,"y":0.0},"image":{"$bytes":0,"length":)" +
                std::to_string(first->attachments[0].size()) + R"(},"imageId":)" + first->frames[0]["imageId"].dump() +
                R"(,"nodeId":1,"rect":{"height":10.0,"width":10.0,"x":0.0,"y":0.0}})");

  auto second = media::prepare_frames(screenshot(), view, first->table);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->attachments.empty());
  for (const auto& frame : second->frames) EXPECT_FALSE(frame.contains("image"));

  // A carried-over picture still counts toward the per-message sum.
  media::ImageTable heavy = first->table;
  heavy[1].size = media::max_frame_bytes;
  auto over = media::prepare_frames(screenshot(), view, heavy);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "媒体画面超过传输上限。");
}

TEST(Surfaces, ScreenshotFaultsAreRefused) {
  const media::View view{100, 50, {surface(1, 0, 0, 10, 10)}};
  media::Image empty{0, 100, 4, 8, {}};
  EXPECT_EQ(media::prepare_frames(empty, view, {}).error().message(), "截图像素超过上限。");
  media::Image deep{2, 2, 3, 16, std::vector<std::uint8_t>(24)};
  EXPECT_EQ(media::prepare_frames(deep, view, {}).error().message(), "截图像素格式无效。");
  const media::View outside{100, 50, {surface(1, 100, 0, 1, 1)}};
  EXPECT_EQ(media::prepare_frames(screenshot(), outside, {}).error().message(), "媒体截图超出窗口范围。");

  // A 16-bit PNG decodes as such and is refused as a screenshot.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 2;
  image.height = 2;
  image.format = PNG_FORMAT_LINEAR_RGB_ALPHA;
  std::vector<std::uint16_t> samples(16, 1000);
  png_alloc_size_t size = 0;
  ASSERT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, samples.data(), 0, nullptr));
  std::string png(size, '\0');
  ASSERT_TRUE(png_image_write_to_memory(&image, png.data(), &size, 0, samples.data(), 0, nullptr));
  auto decoded = media::decode_png(png);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(media::prepare_frames(*decoded, view, {}).error().message(), "截图像素格式无效。");
}

TEST(Surfaces, PacketsCarryTheJsonLengthBigEndian) {
  Value message = media::surfaces_message(stream, Value::array());
  message["pad"] = std::string(300 - j::write(message).size() - 9, 'x');  // 9 = ,"pad":""
  ASSERT_EQ(j::write(message).size(), 300u);
  auto packet = media::encode_packet(message, {"PNG1", "PNG22"});
  ASSERT_TRUE(packet.ok());
  EXPECT_EQ(packet->substr(0, 4), std::string("\x00\x00\x01\x2C", 4));
  EXPECT_EQ(packet->substr(304), "PNG1PNG22");
  EXPECT_EQ(media::encode_packet(message, {std::string(media::max_packet_bytes - 304, 'a')}).ok(), true);
  EXPECT_EQ(media::encode_packet(message, {std::string(media::max_packet_bytes - 303, 'a')}).error().message(),
            "媒体消息超过上限。");
}

TEST(CanvasVideo, StunAddresses) {
  for (const char* ok : {"stun:host:3478", "stun:a.b-c:+3478", "stun:1.2.3.4:0065535", "stun:h:0"})
    EXPECT_TRUE(media::validate_stun_url(ok)) << ok;
  for (const char* bad : {"stun:host:65536", "stun:host:", "stun::3478", "stun:ho_st:1", "turn:host:1",
                          "stun:host:1:2", "stun:host:+", "stun:host:99999999999999999999"})
    EXPECT_FALSE(media::validate_stun_url(bad)) << bad;
}

}  // namespace
}  // namespace bridge
