#include "common/rtc/transport_close.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace rtc {
namespace {

using CloseClock = std::chrono::steady_clock;

// What the pad probes have seen, shared with them: a probe's callback may still run after a wait
// for it has given up.
struct GoodbyeTrace {
  std::mutex mutex;
  std::condition_variable changed;
  bool abort_queued = false;      // an ABORT went into the DTLS encoder's data input
  bool alert_pushing = false;     // a DTLS alert record went into the ICE sink
  bool alert_delivered = false;   // ... and that push has returned
};
using TracePtr = std::shared_ptr<GoodbyeTrace>;

void mark(GoodbyeTrace& trace, bool GoodbyeTrace::*flag) {
  {
    std::lock_guard lock(trace.mutex);
    trace.*flag = true;
  }
  trace.changed.notify_all();
}

bool wait_for(GoodbyeTrace& trace, bool GoodbyeTrace::*flag, CloseClock::time_point deadline) {
  std::unique_lock lock(trace.mutex);
  return trace.changed.wait_until(lock, deadline, [&] { return trace.*flag; });
}

// Adds a probe whose user data holds a reference to `trace`, dropped when the probe goes.
gulong add_trace_probe(GstPad* pad, GstPadProbeType type, GstPadProbeCallback callback, const TracePtr& trace) {
  return gst_pad_add_probe(pad, type, callback, new TracePtr(trace),
                           [](gpointer p) { delete static_cast<TracePtr*>(p); });
}

GoodbyeTrace& trace_of(gpointer data) { return **static_cast<TracePtr*>(data); }

// An SCTP packet (RFC 9260): a 12-byte common header, then chunks of type, flags and a 16-bit
// length, each padded to four bytes. ABORT is type 6.
bool has_abort_chunk(const guint8* p, gsize size) {
  gsize at = 12;
  while (at + 4 <= size) {
    if (p[at] == 6) return true;
    const gsize length = (gsize(p[at + 2]) << 8) | p[at + 3];
    if (length < 4) return false;
    at += (length + 3) & ~gsize(3);
  }
  return false;
}

// On the DTLS encoder's data input, inside the push (the pad's stream lock is held).
GstPadProbeReturn on_sctp_packet(GstPad*, GstPadProbeInfo* info, gpointer data) {
  gst::BufferMap map(GST_PAD_PROBE_INFO_BUFFER(info));
  if (map && has_abort_chunk(map.data(), map.size())) mark(trace_of(data), &GoodbyeTrace::abort_queued);
  return GST_PAD_PROBE_OK;
}

// On the ICE sink's input. A DTLS record starts with its content type; 21 is an alert (the
// connection sends none but its close_notify; SRTP packets start at 0x80, and STUN does not pass
// through the sink).
GstPadProbeReturn on_datagram(GstPad*, GstPadProbeInfo* info, gpointer data) {
  gst::BufferMap map(GST_PAD_PROBE_INFO_BUFFER(info));
  if (map && map.size() > 0 && map.data()[0] == 21) mark(trace_of(data), &GoodbyeTrace::alert_pushing);
  return GST_PAD_PROBE_OK;
}

// Called once the pad has no push in flight.
GstPadProbeReturn on_idle(GstPad*, GstPadProbeInfo*, gpointer data) {
  mark(trace_of(data), &GoodbyeTrace::alert_delivered);
  return GST_PAD_PROBE_REMOVE;
}

// The first element made by `factory` inside `bin`, at any depth.
gst::Ptr<GstElement> find_element(GstElement* bin, const char* factory) {
  GstIterator* it = gst_bin_iterate_all_by_element_factory_name(GST_BIN(bin), factory);
  if (!it) return {};
  GValue item = G_VALUE_INIT;
  gst::Ptr<GstElement> found;
  if (gst_iterator_next(it, &item) == GST_ITERATOR_OK) found = gst::ref(GST_ELEMENT(g_value_get_object(&item)));
  if (G_IS_VALUE(&item)) g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

// The real pad behind a chain of ghost pads.
gst::Ptr<GstPad> innermost(gst::Ptr<GstPad> pad) {
  while (pad && GST_IS_GHOST_PAD(pad.get())) {
    gst::Ptr<GstPad> target(gst_ghost_pad_get_target(GST_GHOST_PAD(pad.get())));
    if (!target) break;
    pad = std::move(target);
  }
  return pad;
}

gst::Ptr<GstPad> peer_of(GstElement* element, const char* pad_name) {
  if (!element) return {};
  gst::Ptr<GstPad> pad(gst_element_get_static_pad(element, pad_name));
  return pad ? gst::Ptr<GstPad>(gst_pad_get_peer(pad.get())) : gst::Ptr<GstPad>();
}

struct TransportStates {
  GstWebRTCSCTPTransportState sctp = GST_WEBRTC_SCTP_TRANSPORT_STATE_NEW;
  GstWebRTCDTLSTransportState dtls = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
};

TransportStates states_of(GstElement* webrtc) {
  TransportStates out;
  GstWebRTCSCTPTransport* raw_sctp = nullptr;
  g_object_get(webrtc, "sctp-transport", &raw_sctp, nullptr);
  gst::Ptr<GstWebRTCSCTPTransport> sctp(raw_sctp);
  if (!sctp) return out;
  GstWebRTCDTLSTransport* raw_dtls = nullptr;
  g_object_get(sctp.get(), "state", &out.sctp, "transport", &raw_dtls, nullptr);
  gst::Ptr<GstWebRTCDTLSTransport> dtls(raw_dtls);
  if (dtls) g_object_get(dtls.get(), "state", &out.dtls, nullptr);
  return out;
}

}  // namespace

gst::Ptr<GstElement> end_transports(GstElement* webrtc, std::chrono::milliseconds limit) {
  const auto deadline = CloseClock::now() + limit;
  // The data path: sctpenc -> the send bin's data input -> dtlssrtpenc (dtlsenc inside) -> nicesink.
  // Without data channels there is no association, and nothing feeds dtlsenc's data input.
  auto sctpenc = find_element(webrtc, "sctpenc");
  auto sctpdec = find_element(webrtc, "sctpdec");
  auto data_in = peer_of(sctpenc.get(), "src");
  if (!sctpdec || !data_in) return {};
  auto dtlsenc_in = innermost(gst::ref(data_in.get()));
  gst::Ptr<GstElement> dtlsenc(dtlsenc_in ? gst_pad_get_parent_element(dtlsenc_in.get()) : nullptr);
  gst::Ptr<GstElement> dtlssrtpenc(dtlsenc ? GST_ELEMENT(gst_object_get_parent(GST_OBJECT(dtlsenc.get()))) : nullptr);
  auto ice_in = peer_of(dtlssrtpenc.get(), "src");
  gst::Ptr<GstPad> encoder_out(dtlssrtpenc ? gst_element_get_static_pad(dtlssrtpenc.get(), "src") : nullptr);
  if (!ice_in || !encoder_out) return {};

  const auto states = states_of(webrtc);
  if (states.dtls != GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED) return {};

  auto trace = std::make_shared<GoodbyeTrace>();
  const gulong sctp_probe = add_trace_probe(data_in.get(), GST_PAD_PROBE_TYPE_BUFFER, &on_sctp_packet, trace);
  const gulong dtls_probe = add_trace_probe(ice_in.get(), GST_PAD_PROBE_TYPE_BUFFER, &on_datagram, trace);

  // 1. The association. sctpdec closes it when it stops, and usrsctp's ABORT then still goes out
  // through sctpenc, which is running. Locked, sctpdec stays out of the pipeline's way to NULL.
  gst::Ptr<GstElement> held;
  if (states.sctp == GST_WEBRTC_SCTP_TRANSPORT_STATE_CONNECTED) {
    gst_element_set_locked_state(sctpdec.get(), TRUE);
    gst_element_set_state(sctpdec.get(), GST_STATE_READY);
    held = std::move(sctpdec);
    (void)wait_for(*trace, &GoodbyeTrace::abort_queued, deadline);
  }

  // 2. close_notify: dtlsenc sends it when its data input ends. The event takes the input's stream
  // lock, which the ABORT's push holds until dtlsenc has queued it, so the alert goes after it.
  gst_pad_send_event(data_in.get(), gst_event_new_eos());
  if (wait_for(*trace, &GoodbyeTrace::alert_pushing, deadline)) {
    // The alert is inside the push from the encoder to the ICE sink: wait for that push to
    // return, by which time the sink has handed the datagram to libnice.
    const gulong idle = add_trace_probe(encoder_out.get(), GST_PAD_PROBE_TYPE_IDLE, &on_idle, trace);
    std::unique_lock lock(trace->mutex);
    const bool delivered = trace->changed.wait_until(lock, deadline, [&] { return trace->alert_delivered; });
    // Still pending: taken away here, under the lock its callback takes before it reports.
    if (!delivered && idle != 0) gst_pad_remove_probe(encoder_out.get(), idle);
  }
  gst_pad_remove_probe(data_in.get(), sctp_probe);
  gst_pad_remove_probe(ice_in.get(), dtls_probe);
  return held;
}

}  // namespace rtc
