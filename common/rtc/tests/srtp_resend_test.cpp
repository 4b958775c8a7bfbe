// A NACK resend protects a packet index a second time: our SRTP encoders must take it, also for a
// packet far behind the newest one, and give the very bytes of the first protection.
#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <cstdint>
#include <vector>

#include "common/rtc/gst.hpp"
#include "common/rtc/video_sender_impl.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes rtp_packet(std::uint16_t seq) {
  Bytes p = {0x80, 98, std::uint8_t(seq >> 8), std::uint8_t(seq), 0, 0, std::uint8_t(seq >> 8), std::uint8_t(seq),
             0x12, 0x34, 0x56, 0x78};
  for (int i = 0; i < 200; ++i) p.push_back(std::uint8_t(seq * 7 + i));
  return p;
}

TEST(rtc_srtp_resend, RepeatedIndicesAreProtectedAgainWithTheSameBytes) {
  ASSERT_TRUE(rtc::gst::ensure_initialized().ok());
  GError* raw_error = nullptr;
  auto pipeline = rtc::gst::sink(gst_parse_launch(
      "appsrc name=src format=time caps=application/x-rtp,media=video,clock-rate=90000,payload=98 "
      "! srtpenc name=enc key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d "
      "! appsink name=out sync=false max-buffers=0",
      &raw_error));
  rtc::gst::ErrorPtr error(raw_error);
  ASSERT_TRUE(pipeline && !error) << (error ? error->message : "no pipeline");
  auto src = rtc::gst::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "src"));
  auto enc = rtc::gst::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "enc"));
  auto out = rtc::gst::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "out"));
  rtc::configure_srtp_encoder(enc.get());
  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  auto push = [&](std::uint16_t seq) {
    const Bytes p = rtp_packet(seq);
    return gst_app_src_push_buffer(GST_APP_SRC(src.get()), gst_buffer_new_memdup(p.data(), p.size()));
  };
  auto pull = [&]() -> Bytes {
    rtc::gst::SamplePtr sample(gst_app_sink_try_pull_sample(GST_APP_SINK(out.get()), 5 * GST_SECOND));
    if (!sample) return {};
    rtc::gst::BufferMap map(gst_sample_get_buffer(sample.get()));
    return Bytes(map.data(), map.data() + map.size());
  };

  std::vector<Bytes> first;
  for (std::uint16_t seq = 1000; seq < 1600; ++seq) {
    ASSERT_EQ(push(seq), GST_FLOW_OK);
    first.push_back(pull());
    ASSERT_GT(first.back().size(), 212u) << "no protected packet for " << seq;
  }
  // The newest again, one just behind, and one 590 packets back (past libsrtp's usual 128).
  for (std::uint16_t seq : {1599, 1590, 1010}) {
    ASSERT_EQ(push(seq), GST_FLOW_OK) << seq;
    EXPECT_EQ(pull(), first[seq - 1000]) << seq;
  }
  // The stream goes on.
  ASSERT_EQ(push(1600), GST_FLOW_OK);
  EXPECT_FALSE(pull().empty());
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
}

}  // namespace
