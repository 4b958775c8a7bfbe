// Surfaces: pictures cut from a real PNG screenshot, their ids, attachments and
// the binary packet.
#include <gtest/gtest.h>

#include <png.h>

#include "bridge/formats/media/surfaces.hpp"
#include "bridge/formats/media/video.hpp"
#include "bridge/formats/tests/png_fixture.hpp"
#include "common/core/digest.hpp"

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
  auto first = media::cut_frames(view, screenshot(), {});
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(first->frames.size(), 3u);
  ASSERT_EQ(first->attachments.size(), 3u);
  // Nodes 1 and 2 show the same red square: one id, an attachment each.
  EXPECT_EQ(first->frames[0]["imageId"], first->frames[1]["imageId"]);
  EXPECT_NE(first->frames[0]["imageId"], first->frames[2]["imageId"]);
  EXPECT_EQ(first->frames[0]["image"], (Value{{"$bytes", 0}, {"length", first->attachments[0].size()}}));
  EXPECT_EQ(first->frames[2]["image"]["$bytes"], 2);
  EXPECT_EQ(first->images.at(3),
            (media::ImageRecord{first->frames[2]["imageId"].get<std::string>(), first->attachments[2].size()}));
  auto cut = media::decode_png(first->attachments[2]);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->width, 11u);  // ceil(5.2 * 2)
  EXPECT_EQ(cut->height, 10u);
  EXPECT_EQ(first->frames[0].dump(),
            R"({"clip":{"height":10.0,"width":10.0,"x":0.0,"y":0.0},"image":{"$bytes":0,"length":)" +
                std::to_string(first->attachments[0].size()) + R"(},"imageId":)" + first->frames[0]["imageId"].dump() +
                R"(,"nodeId":1,"rect":{"height":10.0,"width":10.0,"x":0.0,"y":0.0}})");
  const std::string id1 = first->frames[0]["imageId"].get<std::string>();
  // The signature lists each surface with its hash, in view order.
  Value listed = Value::array();
  for (const auto& s : view.surfaces) {
    const std::string& id = first->frames[listed.size()]["imageId"].get_ref<const std::string&>();
    listed.push_back(Value{{"hash", id}, {"surface", s.to_json_value()}});
  }
  EXPECT_EQ(first->signature, j::write(listed));

  auto second = media::cut_frames(view, screenshot(), first->images);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->attachments.empty());
  for (const auto& frame : second->frames) EXPECT_FALSE(frame.contains("image"));
  EXPECT_EQ(second->signature, first->signature);
  EXPECT_EQ(second->images, first->images);

  // Node 1 moves over red pixels and node 3 onto new ones: a new signature,
  // node 1 keeps its id without a picture, node 3 is the packet's only picture.
  const media::View moved{100, 50, {surface(1, 5, 5, 10, 10), surface(2, 20, 10, 10, 10), surface(3, 70, 20, 5.2, 5)}};
  auto third = media::cut_frames(moved, screenshot(), first->images);
  ASSERT_TRUE(third.ok());
  EXPECT_NE(third->signature, first->signature);
  EXPECT_EQ(third->frames[0]["imageId"], id1);
  EXPECT_FALSE(third->frames[0].contains("image"));
  EXPECT_NE(third->frames[2]["imageId"], first->frames[2]["imageId"]);
  EXPECT_EQ(third->frames[2]["image"]["$bytes"], 0);
  EXPECT_EQ(third->attachments.size(), 1u);

  // A carried-over picture still counts toward the per-cycle sum.
  media::ImageMap heavy = first->images;
  heavy[1].length = media::max_frame_bytes;
  auto over = media::cut_frames(view, screenshot(), heavy);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "媒体画面超过传输上限。");
}

TEST(Surfaces, CropsScaleTheClipIntoTheScreenshot) {
  struct Case {
    const char* name;
    media::Rect clip;
    double scale;
    std::optional<media::Crop> crop;  // none: outside the screenshot
  };
  // A 400 x 200 screenshot.
  const std::vector<Case> cases = {
      {"the example at twice the size", {10.3, 20.6, 100, 50}, 2, media::Crop{20, 41, 200, 100}},
      {"narrower than a pixel", {3, 4, 0.2, 0.01}, 2, media::Crop{6, 8, 1, 1}},
      {"cut at the right and bottom edges", {150, 90, 100, 100}, 2, media::Crop{300, 180, 100, 20}},
      {"origin on the right edge", {200, 0, 1, 1}, 2, std::nullopt},
      {"origin past the bottom edge", {0, 120, 1, 1}, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto crop = media::crop_of(c.clip, c.scale, c.scale, 400, 200);
    if (c.crop) {
      ASSERT_TRUE(crop.ok()) << crop.error().message();
      EXPECT_EQ(*crop, *c.crop);
    } else {
      ASSERT_FALSE(crop.ok());
      EXPECT_EQ(crop.error().message(), "媒体截图超出窗口范围。");
    }
  }

  // The example's image id hashes "200:100:4:" and exactly the cropped rows.
  media::Image shot{400, 200, 4, 8, {}};
  for (std::uint32_t i = 0; i < 400 * 200; ++i)
    shot.pixels.insert(shot.pixels.end(), {std::uint8_t(i), std::uint8_t(i >> 8), std::uint8_t(i >> 16), 255});
  const media::View view{200, 100, {media::Surface{7, {10.3, 20.6, 100, 50}, {10.3, 20.6, 100, 50}, std::nullopt}}};
  auto frames = media::cut_frames(view, shot, {});
  ASSERT_TRUE(frames.ok()) << frames.error().message();
  std::string rows;
  for (std::uint32_t y = 41; y < 141; ++y)
    rows.append(reinterpret_cast<const char*>(shot.pixels.data()) + (y * 400 + 20) * 4, 200 * 4);
  EXPECT_EQ(frames->frames[0]["imageId"], common::sha256_hex({"200:100:4:", rows}));
  auto png = media::decode_png(frames->attachments[0]);
  ASSERT_TRUE(png.ok());
  EXPECT_EQ(std::string(png->pixels.begin(), png->pixels.end()), rows);
}

TEST(Surfaces, NoScreenshotGivesAnEmptyCycle) {
  const media::View view{100, 50, {}};
  auto prepared = media::prepare_frames(view, std::nullopt, {{1, {"ab", 3}}});
  ASSERT_TRUE(prepared.ok());
  EXPECT_EQ(prepared->frames, Value::array());
  EXPECT_TRUE(prepared->attachments.empty());
  EXPECT_TRUE(prepared->images.empty());
  EXPECT_EQ(prepared->signature, "[]");
  // The same view over a screenshot has the same signature.
  auto shot = media::cut_frames(view, screenshot(), {});
  ASSERT_TRUE(shot.ok());
  EXPECT_EQ(shot->signature, "[]");
}

// A PNG of the simplified writer's 16-bit linear formats (samples as given).
std::string sixteen_bit_png(std::uint32_t format, std::uint32_t width, std::uint32_t height,
                            const std::vector<std::uint16_t>& samples) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, samples.data(), 0, nullptr));
  std::string png(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, png.data(), &size, 0, samples.data(), 0, nullptr));
  png.resize(size);
  return png;
}

// The signature, an IHDR of this size, an empty IDAT and IEND: enough for the header checks.
std::string header_only(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t colour) {
  namespace f = png_fixture;
  const std::string ihdr = f::be32(width) + f::be32(height) + std::string{char(depth), char(colour), 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + f::chunk("IHDR", ihdr) + f::chunk("IDAT", "") + f::chunk("IEND", "");
}

TEST(Surfaces, ScreenshotsDecodeToEightBitsWithinTheirLimits) {
  // 16-bit files come out at 8 bits in their own channels.
  struct Deep {
    const char* name;
    std::uint32_t format;
    std::uint8_t channels;
    std::vector<std::uint16_t> samples;  // one pixel
    std::vector<std::uint8_t> pixel;
  };
  const std::vector<Deep> deep = {
      {"grey", PNG_FORMAT_LINEAR_Y, 1, {0x1234}, {0x12}},
      {"grey and alpha", PNG_FORMAT_LINEAR_Y_ALPHA, 2, {0x8000, 0xFFFF}, {0x80, 0xFF}},
      {"RGB", PNG_FORMAT_LINEAR_RGB, 3, {0xFFFF, 0x0000, 0x4000}, {0xFF, 0x00, 0x40}},
      {"RGBA", PNG_FORMAT_LINEAR_RGB_ALPHA, 4, {0x0000, 0xFFFF, 0x0000, 0xFFFF}, {0x00, 0xFF, 0x00, 0xFF}},
  };
  for (const auto& d : deep) {
    SCOPED_TRACE(d.name);
    std::vector<std::uint16_t> samples;
    for (int i = 0; i < 4; ++i) samples.insert(samples.end(), d.samples.begin(), d.samples.end());
    auto image = media::decode_screenshot(sixteen_bit_png(d.format, 2, 2, samples));
    ASSERT_TRUE(image.ok()) << image.error().message();
    EXPECT_EQ(image->bit_depth, 8);
    EXPECT_EQ(image->channels, d.channels);
    ASSERT_EQ(image->pixels.size(), 4u * d.channels);
    EXPECT_EQ(std::vector<std::uint8_t>(image->pixels.begin(), image->pixels.begin() + d.channels), d.pixel);
    // And the whole preparation takes it.
    const media::View view{2, 2, {surface(1, 0, 0, 1, 1)}};
    auto frames = media::prepare_frames(view, sixteen_bit_png(d.format, 2, 2, samples), {});
    ASSERT_TRUE(frames.ok()) << frames.error().message();
    EXPECT_EQ(frames->attachments.size(), 1u);
  }

  // An 8-bit file decodes as before.
  auto plain = media::encode_png(screenshot());
  ASSERT_TRUE(plain.ok());
  auto back = media::decode_screenshot(*plain);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->pixels, screenshot().pixels);

  // The size limits come from the header, before any pixel is read.
  struct Limit {
    const char* name;
    std::string png;
    std::string error;  // the text, or the start of a decoder's text
  };
  const std::vector<Limit> limits = {
      {"no width", header_only(0, 10, 8, PNG_COLOR_TYPE_RGB), "截图像素超过上限。"},
      {"no height", header_only(10, 0, 8, PNG_COLOR_TYPE_RGB), "截图像素超过上限。"},
      {"one pixel over 64 Mi", header_only(8192, 8193, 8, PNG_COLOR_TYPE_GRAY), "截图像素超过上限。"},
      // 64 Mi pixels of 16-bit RGBA need 512 MiB: the decoder's memory limit.
      {"over the decoder's memory", header_only(8192, 8192, 16, PNG_COLOR_TYPE_RGB_ALPHA),
       "invalid PNG: decoded image exceeds the memory limit"},
      {"not a PNG", "not a png", "invalid PNG: "},
  };
  for (const auto& l : limits) {
    SCOPED_TRACE(l.name);
    auto image = media::decode_screenshot(l.png);
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(image.error().message().substr(0, l.error.size()), l.error);
  }
}

TEST(Surfaces, ScreenshotFaultsAreRefused) {
  const media::View view{100, 50, {surface(1, 0, 0, 10, 10)}};
  media::Image empty{0, 100, 4, 8, {}};
  EXPECT_EQ(media::cut_frames(view, empty, {}).error().message(), "截图像素超过上限。");
  media::Image deep{2, 2, 3, 16, std::vector<std::uint8_t>(24)};
  EXPECT_EQ(media::cut_frames(view, deep, {}).error().message(), "截图像素格式无效。");
  const media::View outside{100, 50, {surface(1, 100, 0, 1, 1)}};
  EXPECT_EQ(media::cut_frames(outside, screenshot(), {}).error().message(), "媒体截图超出窗口范围。");
  // A picture over 4 MiB: 1024 x 1024 of noise encodes to about 4 MiB of RGBA.
  media::Image noise{1100, 1100, 4, 8, {}};
  std::uint32_t x = 1;
  noise.pixels.resize(1100u * 1100u * 4u);
  for (auto& b : noise.pixels) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = std::uint8_t(x);
  }
  const media::View whole{1100, 1100, {surface(1, 0, 0, 1100, 1100)}};
  EXPECT_EQ(media::cut_frames(whole, noise, {}).error().message(), "媒体截图超过单帧上限。");
}

TEST(Surfaces, CyclesPaceThemselves) {
  using std::chrono::milliseconds;
  using Pacing = media::Pacing;
  struct Case {
    const char* name;
    bool sent;
    milliseconds period_before, elapsed;
    Pacing next;
  };
  const std::vector<Case> cases = {
      {"sent: 100 ms less the cycle", true, milliseconds(500), milliseconds(30), {milliseconds(100), milliseconds(70)}},
      {"sent after a long cycle: a quarter of it", true, milliseconds(10), milliseconds(200),
       {milliseconds(100), milliseconds(50)}},
      {"unchanged: twice the period before", false, milliseconds(100), milliseconds(20),
       {milliseconds(200), milliseconds(180)}},
      {"unchanged: at most 500 ms", false, milliseconds(400), milliseconds(0), {milliseconds(500), milliseconds(500)}},
      {"a quarter beats the rest", true, milliseconds(100), milliseconds(96), {milliseconds(100), milliseconds(24)}},
      {"never under 10 ms either", false, milliseconds(5), milliseconds(9), {milliseconds(10), milliseconds(10)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(media::next_wait(c.sent, c.period_before, c.elapsed), c.next);
  }
  // A quarter to the nanosecond.
  EXPECT_EQ(media::next_wait(true, milliseconds(10), std::chrono::nanoseconds(400000003)).wait,
            std::chrono::nanoseconds(100000000));
  EXPECT_EQ(media::first_wait, milliseconds(100));
}

// An unchanged page, cycle after cycle: whatever a cycle takes, the period
// reaches 500 ms within four cycles after the last packet and stays there, so
// a cycle starts every 500 ms (or every cycle and a quarter, for cycles
// longer than that); a change brings it back to 100 ms.
TEST(Surfaces, AnUnchangedPageBacksOffTo500Ms) {
  using std::chrono::milliseconds;
  struct Sequence {
    milliseconds cycle;
    milliseconds idle_wait;     // once the period is 500 ms
    milliseconds changed_wait;  // after the change
  };
  const std::vector<Sequence> sequences = {
      {milliseconds(5), milliseconds(495), milliseconds(95)},
      {milliseconds(50), milliseconds(450), milliseconds(50)},
      {milliseconds(200), milliseconds(300), milliseconds(50)},
  };
  for (const auto& q : sequences) {
    SCOPED_TRACE(q.cycle.count());
    media::Pacing pacing = media::next_wait(true, media::first_wait, q.cycle);  // the first cycle sends
    ASSERT_EQ(pacing.period, milliseconds(100));
    std::vector<std::chrono::nanoseconds> periods;
    for (int n = 0; n < 12; ++n) {
      pacing = media::next_wait(false, pacing.period, q.cycle);
      periods.push_back(pacing.period);
    }
    EXPECT_EQ(periods[0], milliseconds(200));
    EXPECT_EQ(periods[1], milliseconds(400));
    for (std::size_t n = 2; n < periods.size(); ++n) EXPECT_EQ(periods[n], milliseconds(500)) << "cycle " << n;
    EXPECT_EQ(pacing.wait, q.idle_wait);
    EXPECT_EQ(pacing.wait + q.cycle, milliseconds(500)) << "one cycle every 500 ms";
    pacing = media::next_wait(true, pacing.period, q.cycle);
    EXPECT_EQ(pacing, (media::Pacing{milliseconds(100), q.changed_wait}));
  }
}

TEST(Surfaces, PacketsCarryTheJsonLengthBigEndian) {
  Value message = media::surfaces_message(stream, Value::array());
  message["pad"] = std::string(300 - j::write(message).size() - 9, 'x');  // 9 = ,"pad":""
  ASSERT_EQ(j::write(message).size(), 300u);
  auto packet = media::encode_packet(message, {"PNG1", "PNG22"});
  ASSERT_TRUE(packet.ok());
  const std::string bytes(packet->begin(), packet->end());
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x00\x00\x01\x2C", 4));
  EXPECT_EQ(bytes.substr(4, 300), j::write(message));
  EXPECT_EQ(bytes.substr(304), "PNG1PNG22");
  EXPECT_EQ(packet->capacity(), packet->size());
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
