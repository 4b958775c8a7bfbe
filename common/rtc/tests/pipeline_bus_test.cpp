// What our pipelines' bus handler does with the messages elements post.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>

#include "common/core/log.hpp"
#include "common/rtc/gst.hpp"
#include "common/rtc/peer_connection.hpp"

namespace {

// Sends the default logger's lines to a string while it lives.
class CapturedLog {
public:
  CapturedLog() : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text_);
    auto logger = std::make_shared<spdlog::logger>("captured", sink);
    logger->set_pattern("%l %v");
    spdlog::set_default_logger(logger);
  }
  ~CapturedLog() { spdlog::set_default_logger(previous_); }
  std::string text() const { return text_.str(); }

private:
  std::shared_ptr<spdlog::logger> previous_;
  std::ostringstream text_;
};

TEST(rtc_pipeline_bus, ErrorsAreLoggedWithTheElementNameAndEveryMessageIsDropped) {
  gst_init(nullptr, nullptr);
  auto pipeline = rtc::gst::sink(gst_pipeline_new(nullptr));
  GstElement* element = gst_bin_new("video-encoder");
  gst_bin_add(GST_BIN(pipeline.get()), element);  // the pipeline owns it
  auto bus = rtc::gst::adopt(gst_pipeline_get_bus(GST_PIPELINE(pipeline.get())));
  gst_bus_set_sync_handler(bus.get(), &rtc::gst::log_errors_and_drop, nullptr, nullptr);

  CapturedLog log;
  rtc::gst::ErrorPtr error(g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "out of buffers"));
  rtc::gst::ErrorPtr warning(g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_CLOCK, "clock skew"));
  gst_element_post_message(element, gst_message_new_warning(GST_OBJECT(element), warning.get(), "warning details"));
  gst_element_post_message(element, gst_message_new_error(GST_OBJECT(element), error.get(), "error details"));
  gst_element_post_message(element, gst_message_new_eos(GST_OBJECT(element)));

  EXPECT_EQ(log.text(), "error WebRTC pipeline: video-encoder failed: out of buffers\n");
  EXPECT_FALSE(gst_bus_have_pending(bus.get()));
  gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
}

// In a program, the line goes under the target it gives the layer, so that the program's filter
// covers it: the host's default filter, for one, passes nothing without a target.
TEST(rtc_pipeline_bus, ErrorsGoUnderTheProgramsTargetOnceLoggingHasStarted) {
  gst_init(nullptr, nullptr);
  std::ostringstream out;
  common::log::init(std::string(common::log::kDefaultFilter), std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  rtc::set_log_target("tandry_host::rtc");
  auto pipeline = rtc::gst::sink(gst_pipeline_new(nullptr));
  GstElement* element = gst_bin_new("nicesink0");
  gst_bin_add(GST_BIN(pipeline.get()), element);
  auto bus = rtc::gst::adopt(gst_pipeline_get_bus(GST_PIPELINE(pipeline.get())));
  gst_bus_set_sync_handler(bus.get(), &rtc::gst::log_errors_and_drop, nullptr, nullptr);
  rtc::gst::ErrorPtr error(g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_WRITE, "socket gone"));
  gst_element_post_message(element, gst_message_new_error(GST_OBJECT(element), error.get(), "details"));
  const std::string text = out.str();
  EXPECT_NE(text.find("error tandry_host::rtc: WebRTC pipeline: nicesink0 failed: socket gone\n"), std::string::npos) << text;
  gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
  rtc::set_log_target("");
}

}  // namespace
