#include "common/rtc/gst.hpp"

#include <mutex>

#include "common/core/log.hpp"

namespace rtc::gst {

common::Result<void> ensure_initialized() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
  for (const char* name : {"webrtcbin", "rtpbin", "nicesrc", "nicesink", "dtlssrtpenc", "dtlssrtpdec",
                           "sctpenc", "sctpdec", "appsrc", "rtpfunnel"}) {
    auto factory = adopt(gst_element_factory_find(name));
    if (!factory) return common::fail(std::string("the GStreamer element \"") + name + "\" is not installed");
  }
  return common::ok();
}

GstBusSyncReply log_errors_and_drop(GstBus*, GstMessage* message, gpointer) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* raw = nullptr;
    gst_message_parse_error(message, &raw, nullptr);
    ErrorPtr error(raw);
    std::string element = GST_MESSAGE_SRC(message) ? take_string(gst_object_get_name(GST_MESSAGE_SRC(message))) : "";
    if (element.empty()) element = "an unnamed element";
    common::log::untargeted()->error("WebRTC pipeline: {} failed: {}", element, error_text(error.get(), "unknown error"));
  }
  // A dropped message is the handler's to release: it holds a reference to the element that
  // posted it, and through it the whole pipeline would outlive its connection.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

}  // namespace rtc::gst
