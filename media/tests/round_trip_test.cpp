// Frames through our converter, encoders and packetisers, then GStreamer's own RTP
// depayloaders and decoders, compared with the source picture.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include "tests/support/require.hpp"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "media/convert.hpp"
#include "media/openh264_encoder.hpp"
#include "media/rtp_packetizer.hpp"
#include "media/tests/test_screen.hpp"
#include "media/vp9_encoder.hpp"

// Its own namespace: the file shares its unit with the rest of the program.
namespace round_trip_cases {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct GstObjectUnref {
  void operator()(gpointer p) const { gst_object_unref(p); }
};
struct GstSampleUnref {
  void operator()(GstSample* s) const { gst_sample_unref(s); }
};
struct GstMessageUnref {
  void operator()(GstMessage* m) const { gst_message_unref(m); }
};
using ElementPtr = std::unique_ptr<GstElement, GstObjectUnref>;
using BusPtr = std::unique_ptr<GstBus, GstObjectUnref>;
using SamplePtr = std::unique_ptr<GstSample, GstSampleUnref>;
using MessagePtr = std::unique_ptr<GstMessage, GstMessageUnref>;

// Stops the pipeline (joining its threads) before the last reference goes.
struct Pipeline {
  ElementPtr element;
  ~Pipeline() {
    if (element) gst_element_set_state(element.get(), GST_STATE_NULL);
  }
};

bool have_elements(std::initializer_list<const char*> names) {
  gst_init(nullptr, nullptr);
  for (const char* n : names) {
    GstElementFactory* f = gst_element_factory_find(n);
    if (!f) return false;
    gst_object_unref(f);
  }
  return true;
}

// Feeds RTP packets through `chain` (depayloader ! decoder) and returns the decoded
// I420 pictures.
std::vector<Bytes> decode_rtp(const std::string& caps, const std::string& chain,
                              const std::vector<Bytes>& packets, std::uint32_t width,
                              std::uint32_t height) {
  const std::string description = "appsrc name=src format=time caps=\"" + caps + "\" ! " + chain +
                                  " ! videoconvert ! video/x-raw,format=I420 ! "
                                  "appsink name=sink sync=false wait-on-eos=false";
  GError* error = nullptr;
  Pipeline pipeline{ElementPtr(gst_parse_launch(description.c_str(), &error))};
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return {};
  }
  ElementPtr src(gst_bin_get_by_name(GST_BIN(pipeline.element.get()), "src"));
  ElementPtr sink(gst_bin_get_by_name(GST_BIN(pipeline.element.get()), "sink"));
  if (gst_element_set_state(pipeline.element.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    ADD_FAILURE() << "pipeline did not start";
    return {};
  }
  for (const Bytes& p : packets) {
    GstBuffer* buffer = gst_buffer_new_memdup(p.data(), p.size());
    EXPECT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src.get()), buffer), GST_FLOW_OK);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src.get()));

  BusPtr bus(gst_element_get_bus(pipeline.element.get()));
  MessagePtr msg(gst_bus_timed_pop_filtered(
      bus.get(), 30 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
  if (!msg) {
    ADD_FAILURE() << "no end of stream within 30 s";
    return {};
  }
  if (GST_MESSAGE_TYPE(msg.get()) == GST_MESSAGE_ERROR) {
    GError* err = nullptr;
    gst_message_parse_error(msg.get(), &err, nullptr);
    ADD_FAILURE() << "pipeline error: " << (err ? err->message : "?");
    if (err) g_error_free(err);
    return {};
  }
  std::vector<Bytes> frames;
  while (SamplePtr sample{gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 0)}) {
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) continue;
    frames.emplace_back(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
    EXPECT_EQ(frames.back().size(), media::i420_size(width, height));
  }
  return frames;
}

double psnr(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(a.size());
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// A screen-like BGRA picture: a soft gradient, panels, thin lines and a box that moves.
Bytes screen(std::uint32_t w, std::uint32_t h, int frame) {
  const auto panel = [](std::uint32_t x, std::uint32_t y) -> std::uint8_t {
    return y % 12 == 0 && x % 40 < 30 ? 20 : 240;
  };
  return media_test::screen(w, h, panel, {40 + static_cast<std::uint32_t>(frame) * 6, 60, 50});
}

constexpr std::uint32_t kW = 640, kH = 360;
constexpr media::FrameDuration kFrame30{0, 33'333'333};

std::vector<Bytes> source_frames(int count, std::uint32_t w = kW, std::uint32_t h = kH) {
  std::vector<Bytes> frames;
  std::vector<std::uint8_t> scratch;
  for (int i = 0; i < count; ++i) {
    Bytes i420;
    const Bytes px = screen(w, h, i);
    EXPECT_TRUE(media::bgra_to_i420_buffer(px, w, h, w, h, i420, scratch).ok());
    frames.push_back(std::move(i420));
  }
  return frames;
}

void append(std::vector<Bytes>& wire, const std::vector<media::RtpPacket>& packets) {
  for (const auto& p : packets) wire.push_back(p.serialize());
}

TEST(MediaRoundTrip, Vp9ThroughRtpDepayAndDecoder) {
  if (!have_elements({"rtpvp9depay", "vp9dec", "videoconvert", "appsrc", "appsink"}))
    ORVELLA_SKIP_UNLESS_REQUIRED("GStreamer VP9 elements missing");
  const auto sources = source_frames(12);
  auto enc = vp9_encoder::create(kW, kH, 30, 2'500'000);
  ASSERT_TRUE(enc.ok()) << enc.error().message();
  media::Vp9RtpState rtp{123456, 40000, 32760};  // picture id wraps during the run
  std::vector<Bytes> wire;
  std::size_t largest = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    auto out = vp9_encoder::encode(*enc, sources[i], 0, false);
    ASSERT_TRUE(out.ok()) << out.error().message();
    ASSERT_FALSE(out->data.empty());
    EXPECT_EQ(out->is_keyframe, i == 0);
    largest = std::max(largest, out->data.size());
    append(wire, media::packetize_vp9(rtp, out->data, kFrame30, out->is_keyframe));
  }
  EXPECT_GT(largest, 1197u);  // at least one frame spans several packets
  const auto decoded = decode_rtp(
      "application/x-rtp,media=video,clock-rate=90000,encoding-name=VP9,payload=98",
      "rtpvp9depay ! vp9dec", wire, kW, kH);
  ASSERT_EQ(decoded.size(), sources.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) EXPECT_GT(psnr(decoded[i], sources[i]), 30.0) << i;
}

// GStreamer's VP9 depayloader drops one-byte frames, so this test takes the frames
// back out of our packets itself (reading the payload descriptor as a receiver does)
// and hands them to libvpx's decoder.
std::vector<Bytes> vp9_frames_from_rtp(const std::vector<media::RtpPacket>& packets) {
  std::vector<Bytes> frames;
  Bytes current;
  for (const auto& p : packets) {
    const Bytes& pl = p.payload;
    std::size_t at = 1;
    const std::uint8_t b0 = pl[0];
    if (b0 & 0x80) at += (pl[at] & 0x80) ? 2 : 1;  // picture id
    if (b0 & 0x20) at += 1;                          // layer indices (never sent)
    if ((b0 & 0x40) && (b0 & 0x10)) {
      while (pl[at++] & 0x01) {}                     // reference indices
    }
    if (b0 & 0x08) current.clear();
    current.insert(current.end(), pl.begin() + static_cast<std::ptrdiff_t>(at), pl.end());
    if (b0 & 0x04) frames.push_back(std::move(current));
  }
  return frames;
}

std::vector<Bytes> vp9_decode(const std::vector<Bytes>& frames) {
  vpx_codec_ctx_t ctx{};
  if (vpx_codec_dec_init(&ctx, vpx_codec_vp9_dx(), nullptr, 0) != VPX_CODEC_OK) {
    ADD_FAILURE() << "vpx_codec_dec_init failed";
    return {};
  }
  std::vector<Bytes> out;
  for (const Bytes& f : frames) {
    EXPECT_EQ(vpx_codec_decode(&ctx, f.data(), static_cast<unsigned>(f.size()), nullptr, 0),
              VPX_CODEC_OK);
    vpx_codec_iter_t iter = nullptr;
    while (vpx_image_t* img = vpx_codec_get_frame(&ctx, &iter)) {
      Bytes pic;
      for (int plane = 0; plane < 3; ++plane) {
        const unsigned w = plane ? (img->d_w + 1) / 2 : img->d_w;
        const unsigned h = plane ? (img->d_h + 1) / 2 : img->d_h;
        for (unsigned y = 0; y < h; ++y) {
          const unsigned char* row = img->planes[plane] + static_cast<std::ptrdiff_t>(y) * img->stride[plane];
          pic.insert(pic.end(), row, row + w);
        }
      }
      out.push_back(std::move(pic));
    }
  }
  vpx_codec_destroy(&ctx);
  return out;
}

TEST(MediaRoundTrip, Vp9ShowExistingFramesRepeatTheLastPicture) {
  const auto sources = source_frames(3);
  auto enc = vp9_encoder::create(kW, kH, 30, 2'500'000);
  ASSERT_TRUE(enc.ok());
  media::Vp9RtpState rtp{0, 0, 0};
  std::vector<media::RtpPacket> packets;
  auto add = [&](const media::EncodedData& e) {
    auto p = media::packetize_vp9(rtp, e.data, kFrame30, e.is_keyframe);
    packets.insert(packets.end(), p.begin(), p.end());
  };
  for (const auto& s : sources) {
    auto out = vp9_encoder::encode(*enc, s, 0, false);
    ASSERT_TRUE(out.ok());
    add(*out);
  }
  // The screen stops changing: one-byte frames stand in for encoding.
  for (int i = 0; i < 3; ++i) {
    const auto repeat = vp9_encoder::show_existing_frame(*enc);
    ASSERT_EQ(repeat.data.size(), 1u);
    add(repeat);
  }
  const auto frames = vp9_frames_from_rtp(packets);
  ASSERT_EQ(frames.size(), 6u);
  const auto decoded = vp9_decode(frames);
  ASSERT_EQ(decoded.size(), 6u);
  EXPECT_GT(psnr(decoded[2], sources[2]), 30.0);
  EXPECT_NE(decoded[1], decoded[2]);
  for (std::size_t i = 3; i < 6; ++i) EXPECT_EQ(decoded[i], decoded[2]) << i;

  // After a forced keyframe the decoder's slot 0 holds the picture: still the same.
  auto key = vp9_encoder::encode(*enc, sources[0], 0, true);
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key->is_keyframe);
  add(*key);
  add(vp9_encoder::show_existing_frame(*enc));
  EXPECT_EQ(vp9_encoder::show_existing_frame(*enc).data, Bytes{0x88});
  const auto again = vp9_decode(vp9_frames_from_rtp(packets));
  ASSERT_EQ(again.size(), 8u);
  EXPECT_EQ(again[7], again[6]);
  EXPECT_GT(psnr(again[7], sources[0]), 30.0);
}

TEST(MediaRoundTrip, OpenH264ThroughRtpDepayAndDecoder) {
  if (!have_elements({"rtph264depay", "avdec_h264", "videoconvert", "appsrc", "appsink"}))
    ORVELLA_SKIP_UNLESS_REQUIRED("GStreamer H.264 elements missing");
  // OpenH264 splits each picture into up to four slices, one a thread, and balances their
  // sizes by the time each thread takes: at this size a keyframe is large enough that
  // one of its slices is always split into fragments, however the balance falls.
  constexpr std::uint32_t w = 1280, h = 720;
  const auto sources = source_frames(12, w, h);
  auto enc = media::openh264_create(w, h, 30, 2'500'000);
  ASSERT_TRUE(enc.ok()) << enc.error().message();
  media::H264RtpState rtp{4'294'960'000u, 65530};  // timestamp and sequence wrap
  std::vector<Bytes> wire;
  std::size_t fragments = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    auto out = media::openh264_encode(*enc, sources[i], i * 33, i == 6);
    ASSERT_TRUE(out.ok()) << out.error().message();
    ASSERT_FALSE(out->data.empty());
    EXPECT_EQ(out->is_keyframe, i == 0 || i == 6) << i;
    const auto packets = media::packetize_h264(rtp, out->data, kFrame30);
    for (const auto& p : packets) fragments += (p.payload[0] & 0x1F) == 28;
    append(wire, packets);
  }
  EXPECT_GT(fragments, 0u);
  const auto decoded = decode_rtp(
      "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=102",
      "rtph264depay ! avdec_h264", wire, w, h);
  ASSERT_EQ(decoded.size(), sources.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) EXPECT_GT(psnr(decoded[i], sources[i]), 30.0) << i;
}

}  // namespace
}  // namespace round_trip_cases
