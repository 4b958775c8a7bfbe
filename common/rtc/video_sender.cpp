#include "common/rtc/video_sender.hpp"

#include <boost/asio/post.hpp>

#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <set>
#include <utility>

#include "common/rtc/video_sender_impl.hpp"

namespace rtc {

namespace asio = boost::asio;

namespace {

void add_caps_field_from_fmtp(GstStructure* s, std::string_view fmtp) {
  while (!fmtp.empty()) {
    auto semi = fmtp.find(';');
    auto item = fmtp.substr(0, semi);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    auto eq = item.find('=');
    if (eq != std::string_view::npos && eq > 0) {
      std::string key(item.substr(0, eq)), value(item.substr(eq + 1));
      gst_structure_set(s, key.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
    }
    if (semi == std::string_view::npos) break;
    fmtp.remove_prefix(semi + 1);
  }
}

gst::CapsPtr codec_caps(const sdp::Codec& c, std::optional<std::uint32_t> ssrc, bool with_fb) {
  GstStructure* s = gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "video",
                                      "encoding-name", G_TYPE_STRING, c.encoding_name.c_str(),
                                      "payload", G_TYPE_INT, int(c.payload_type), "clock-rate",
                                      G_TYPE_INT, int(c.clock_rate), nullptr);
  add_caps_field_from_fmtp(s, c.fmtp);
  if (with_fb) {
    for (const auto& fb : c.rtcp_fb) {
      std::string name = "rtcp-fb-" + fb;
      for (auto& ch : name)
        if (ch == ' ') ch = '-';
      gst_structure_set(s, name.c_str(), G_TYPE_BOOLEAN, TRUE, nullptr);
    }
  }
  if (ssrc) gst_structure_set(s, "ssrc", G_TYPE_UINT, *ssrc, nullptr);
  gst::CapsPtr caps(gst_caps_new_empty());
  gst_caps_append_structure(caps.get(), s);  // takes the structure
  return caps;
}

// Packets the test hook picked, dropped once on their way out of the transport: after
// encryption, as the network would lose them. Shared with the transport's pad probe (its
// streaming thread).
struct WireLoss {
  std::mutex mutex;
  std::uint32_t ssrc = 0;
  std::set<std::uint16_t> pending;

  bool take(const std::uint8_t* p, std::size_t size) {
    // RTP (version 2, not an RTCP type) of our stream; the header stays clear under SRTP.
    if (size < 12 || (p[0] >> 6) != 2 || ((p[1] & 0x7f) >= 72 && (p[1] & 0x7f) <= 76)) return false;
    const std::uint32_t ssrc_of = std::uint32_t(p[8]) << 24 | std::uint32_t(p[9]) << 16 | std::uint32_t(p[10]) << 8 | p[11];
    const std::uint16_t seq = std::uint16_t((p[2] << 8) | p[3]);
    std::lock_guard lock(mutex);
    return ssrc_of == ssrc && pending.erase(seq) > 0;
  }

  static GstPadProbeReturn probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* loss = static_cast<std::shared_ptr<WireLoss>*>(data)->get();
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
      gst::BufferMap map(GST_PAD_PROBE_INFO_BUFFER(info));
      return map && loss->take(map.data(), map.size()) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
    }
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
      GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
      GST_PAD_PROBE_INFO_DATA(info) = list;
      for (guint i = 0; i < gst_buffer_list_length(list);) {
        gst::BufferMap map(gst_buffer_list_get(list, i));
        if (map && loss->take(map.data(), map.size())) gst_buffer_list_remove(list, i, 1);
        else ++i;
      }
    }
    return GST_PAD_PROBE_OK;
  }
};

// Elements webrtcbin creates as the transport comes up (any thread).
struct TransportWatch {
  std::shared_ptr<WireLoss> loss;  // only with the test hook

  static void on_element(GstBin*, GstBin*, GstElement* element, gpointer data) {
    auto* self = static_cast<TransportWatch*>(data);
    GstElementFactory* factory = gst_element_get_factory(element);
    const char* name = factory ? GST_OBJECT_NAME(factory) : "";
    if (std::string_view(name) == "srtpenc") {
      configure_srtp_encoder(element);
    } else if (std::string_view(name) == "nicesink" && self->loss) {
      auto pad = gst::adopt(gst_element_get_static_pad(element, "sink"));
      if (pad)
        gst_pad_add_probe(pad.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          &WireLoss::probe, new std::shared_ptr<WireLoss>(self->loss),
                          [](gpointer d) { delete static_cast<std::shared_ptr<WireLoss>*>(d); });
    }
  }
};

}  // namespace

void configure_srtp_encoder(GstElement* srtpenc) {
  // A NACK is answered with the very packet that was lost, under its own sequence number, so its
  // index is protected a second time. libsrtp refuses that unless told, and srtpenc then fails
  // the stream for good. The resend is byte for byte the first packet, so the key stream covers
  // the same payload again and reveals nothing. The replay window spans the packets we keep for
  // resending, so a late NACK does not fall behind it either.
  g_object_set(srtpenc, "allow-repeat-tx", TRUE, "replay-window-size", guint(kSrtpReplayWindow), nullptr);
}

struct VideoSender::Impl : std::enable_shared_from_this<VideoSender::Impl> {
  asio::any_io_executor ex;
  std::uint32_t ssrc = 0;
  std::vector<sdp::Codec> codecs;
  std::optional<sdp::Codec> negotiated;
  gst::Ptr<GstElement> appsrc;
  gst::Ptr<GstPad> srcpad;  // the appsrc's, looked up once
  gst::Ptr<GstWebRTCRTPTransceiver> transceiver;
  bool closed = false;
  std::function<bool(std::uint16_t)> drop_on_first_send;
  std::shared_ptr<WireLoss> wire_loss;
  gst::ScopedSignal transport_signal;
  std::vector<std::optional<std::pair<std::uint16_t, std::vector<std::uint8_t>>>> history;
  std::function<void(const std::vector<rtcp::Packet>&)> rtcp_handler;
  std::function<void(const NackOutcome&)> nack_handler;
  gst::ScopedSignal rtcp_signal;
  bool rtcp_hooked = false;

  struct Closure {
    std::weak_ptr<Impl> self;
    asio::any_io_executor ex;
  };

  common::Result<void> push(const std::vector<std::uint8_t>& packet) {
    // After a failure further down, the source's streaming task pauses for good while pushes
    // would go on queueing: report it instead.
    if (gst_pad_get_task_state(srcpad.get()) == GST_TASK_PAUSED)
      return common::fail("the video sender's stream has stopped after a pipeline error");
    GstBuffer* buf = gst_buffer_new_memdup(packet.data(), packet.size());
    const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc.get()), buf);  // takes the buffer
    if (flow != GST_FLOW_OK)
      return common::fail("the video sender is not running").caused_by(gst_flow_get_name(flow));
    return common::ok();
  }

  void set_negotiated(sdp::Codec codec) {
    if (negotiated && negotiated->payload_type == codec.payload_type) return;
    negotiated = codec;
    // The caps follow what the transceiver offered for that payload type: the answer's format
    // parameters may differ (an H.264 answer names its own level) and would not link.
    const sdp::Codec* offered = &codec;
    for (const auto& c : codecs)
      if (c.payload_type == codec.payload_type) {
        offered = &c;
        break;
      }
    auto caps = codec_caps(*offered, ssrc, false);
    g_object_set(appsrc.get(), "caps", caps.get(), nullptr);
  }

  // Trampoline (rtpbin's session thread): copies the packet and posts it.
  static void on_receiving_rtcp(GObject*, GstBuffer* buffer, gpointer d) {
    auto* c = static_cast<Closure*>(d);
    gst::BufferMap map(buffer);
    if (!map) return;
    std::vector<std::uint8_t> bytes(map.data(), map.data() + map.size());
    asio::post(c->ex, [w = c->self, bytes = std::move(bytes)] {
      if (auto self = w.lock()) self->handle_rtcp(bytes);
    });
  }

  void handle_rtcp(const std::vector<std::uint8_t>& bytes) {
    if (closed) return;
    auto packets = rtcp::parse(bytes);
    if (packets.empty()) return;
    for (const auto& p : packets) {
      const auto* nack = std::get_if<rtcp::Nack>(&p);
      if (!nack || nack->media_ssrc != ssrc) continue;
      NackOutcome out;
      out.requested = nack->sequences;
      for (std::uint16_t seq : nack->sequences) {
        auto& slot = history[seq % history.size()];
        if (slot && slot->first == seq && push(slot->second).ok()) out.resent.push_back(seq);
      }
      if (nack_handler) {
        auto h = nack_handler;
        h(out);
      }
    }
    if (rtcp_handler) {
      auto h = rtcp_handler;
      h(packets);
    }
  }
};

common::Result<std::shared_ptr<VideoSender::Impl>> make_video_sender(asio::any_io_executor ex, GstElement* pipeline,
                                                                     GstElement* webrtc, VideoSenderInit init) {
  if (init.codecs.empty()) return common::fail("a video sender needs at least one codec");
  for (const auto& c : init.codecs)
    if (c.payload_type < 96 || c.payload_type > 127 || c.encoding_name.empty() || c.clock_rate == 0)
      return common::fail("invalid video codec (dynamic payload type, name and clock rate required)");
  // Between one packet and the encoder's replay window: an older resend could not be protected.
  init.history_packets = std::clamp<std::size_t>(init.history_packets, 1, kSrtpReplayWindow);

  auto v = std::make_shared<VideoSender::Impl>();
  v->ex = std::move(ex);
  if (init.ssrc) {
    v->ssrc = *init.ssrc;
  } else {
    std::random_device rd;
    v->ssrc = std::uniform_int_distribution<std::uint32_t>(1, 0xfffffffeu)(rd);
  }
  v->codecs = init.codecs;
  v->drop_on_first_send = std::move(init.drop_on_first_send);
  v->history.resize(init.history_packets);
  auto* watch = new TransportWatch;
  if (v->drop_on_first_send) {
    v->wire_loss = std::make_shared<WireLoss>();
    v->wire_loss->ssrc = v->ssrc;
    watch->loss = v->wire_loss;
  }
  v->transport_signal = gst::connect(pipeline, "deep-element-added", G_CALLBACK(&TransportWatch::on_element), watch);

  v->appsrc = gst::sink(gst_element_factory_make("appsrc", nullptr));
  if (!v->appsrc) return common::fail("cannot create the video source");
  GstElement* src = v->appsrc.get();
  // A stalled transport must not grow the queue without end: past 4 MB the oldest packets go
  // (the receiver asks for what it misses).
  g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "block", FALSE,
               "max-bytes", guint64(4 * 1024 * 1024), nullptr);
  gst_util_set_object_arg(G_OBJECT(src), "leaky-type", "downstream");
  gst_bin_add(GST_BIN(pipeline), src);

  auto sink = gst::adopt(gst_element_request_pad_simple(webrtc, "sink_%u"));
  if (!sink) return common::fail("webrtcbin gave no video sink pad");
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(sink.get(), "transceiver", &trans, nullptr);
  v->transceiver = gst::adopt(trans);
  if (!v->transceiver) return common::fail("webrtcbin gave no video transceiver");
  gst::CapsPtr prefs(gst_caps_new_empty());
  for (const auto& codec : init.codecs) gst_caps_append(prefs.get(), codec_caps(codec, v->ssrc, true).release());
  g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
               prefs.get(), nullptr);

  v->srcpad = gst::adopt(gst_element_get_static_pad(src, "src"));
  if (!v->srcpad || gst_pad_link(v->srcpad.get(), sink.get()) != GST_PAD_LINK_OK) return common::fail("cannot link the video source");
  gst_element_sync_state_with_parent(src);
  return v;
}

const std::vector<sdp::Codec>& offered_codecs(const VideoSender::Impl& video) { return video.codecs; }

void after_description(VideoSender::Impl& video, GstElement* webrtc, const std::string* remote_sdp) {
  if (remote_sdp) {
    if (auto codec = sdp::first_video_codec(*remote_sdp)) video.set_negotiated(*codec);
  }
  if (video.rtcp_hooked) return;
  auto rtpbin = gst::adopt(gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin"));
  if (!rtpbin) return;
  GObject* raw_session = nullptr;
  g_signal_emit_by_name(rtpbin.get(), "get-internal-session", 0u, &raw_session);
  gst::GPtr<GObject> session(raw_session);
  if (!session) return;
  auto* c = new VideoSender::Impl::Closure{video.weak_from_this(), video.ex};
  video.rtcp_signal =
      gst::connect(session.get(), "on-receiving-rtcp", G_CALLBACK(&VideoSender::Impl::on_receiving_rtcp), c);
  video.rtcp_hooked = true;
}

void stop_video_sender(VideoSender::Impl& video) { video.closed = true; }

void disconnect_video_sender(VideoSender::Impl& video) {
  video.rtcp_signal.reset();
  video.transport_signal.reset();
}

// ---------------------------------------------------------------------------------------------

std::uint32_t VideoSender::ssrc() const { return impl_->ssrc; }
std::optional<sdp::Codec> VideoSender::negotiated_codec() const { return impl_->negotiated; }
void VideoSender::on_rtcp(std::function<void(const std::vector<rtcp::Packet>&)> handler) {
  impl_->rtcp_handler = std::move(handler);
}
void VideoSender::on_nack(std::function<void(const NackOutcome&)> handler) {
  impl_->nack_handler = std::move(handler);
}

common::Result<void> VideoSender::send_rtp(std::span<const std::uint8_t> packet) {
  if (impl_->closed) return common::fail("the video sender is closed");
  if (!impl_->negotiated) return common::fail("no video codec has been negotiated yet");
  if (packet.size() < 12 || (packet[0] >> 6) != 2) return common::fail("not an RTP packet");
  std::vector<std::uint8_t> p(packet.begin(), packet.end());
  p[1] = std::uint8_t((p[1] & 0x80) | (impl_->negotiated->payload_type & 0x7f));
  p[8] = std::uint8_t(impl_->ssrc >> 24);
  p[9] = std::uint8_t(impl_->ssrc >> 16);
  p[10] = std::uint8_t(impl_->ssrc >> 8);
  p[11] = std::uint8_t(impl_->ssrc);
  const std::uint16_t seq = std::uint16_t((p[2] << 8) | p[3]);
  if (impl_->wire_loss && impl_->drop_on_first_send(seq)) {
    std::lock_guard lock(impl_->wire_loss->mutex);
    impl_->wire_loss->pending.insert(seq);
  }
  auto& slot = impl_->history[seq % impl_->history.size()];
  slot.emplace(seq, std::move(p));
  return impl_->push(slot->second);
}

}  // namespace rtc
