#include "common/rtc/gst.hpp"

#include <mutex>
#include <string>
#include <thread>

#include "common/core/digest.hpp"
#include "common/core/log.hpp"
#include "common/rtc/peer_connection.hpp"

namespace rtc {
namespace {

struct LogTarget {
  std::mutex mutex;
  std::string name;
};
LogTarget& log_target() {
  static LogTarget target;
  return target;
}

}  // namespace

void set_log_target(std::string target) {
  auto& t = log_target();
  std::lock_guard lock(t.mutex);
  t.name = std::move(target);
}

}  // namespace rtc

namespace rtc::gst {

void log_error(const std::string& line) {
  std::string target;
  {
    auto& t = log_target();
    std::lock_guard lock(t.mutex);
    target = t.name;
  }
  // A target's logger exists once the log front end has started; its filter then decides.
  if (!target.empty() && common::log::logger(target)) {
    common::log::error(target, line);
    return;
  }
  common::log::untargeted()->error("{}", line);
}

namespace {

// Makes a DTLS decoder, reads its certificate and drops it: the first decoder of the process that
// is asked for its certificate generates the one every later decoder shares (webrtcbin's
// transports among them, which wait for it if it is not done yet).
// Joined when the process ends.
struct CertificateThread {
  std::thread thread;
  ~CertificateThread() {
    if (thread.joinable()) thread.join();
  }
};

void start_certificate() {
  // The key is OpenSSL's work: its library must be started (which registers its clean-up at exit)
  // before the joiner below exists, so that a process ending early joins the thread first and
  // only then lets OpenSSL clean up under it.
  (void)common::sha256("");
  static CertificateThread certificate;
  certificate.thread = std::thread([] {
    auto decoder = sink(gst_element_factory_make("dtlsdec", nullptr));
    if (!decoder) {
      log_error("cannot prepare the DTLS certificate: the GStreamer element \"dtlsdec\" is not installed");
      return;
    }
    // The decoder takes its certificate when first asked for it, not when it is made.
    gchar* pem = nullptr;
    g_object_get(decoder.get(), "pem", &pem, nullptr);
    g_free(pem);
  });
}

}  // namespace

common::Result<void> ensure_initialized() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    start_certificate();
  });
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
    log_error("WebRTC pipeline: " + element + " failed: " + error_text(error.get(), "unknown error"));
  }
  // A dropped message is the handler's to release: it holds a reference to the element that
  // posted it, and through it the whole pipeline would outlive its connection.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

}  // namespace rtc::gst
