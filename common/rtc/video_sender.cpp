#include "common/rtc/video_sender.hpp"

#include <boost/asio/post.hpp>

#include <gst/app/gstappsrc.h>

#include <random>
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

}  // namespace

struct VideoSender::Impl : std::enable_shared_from_this<VideoSender::Impl> {
  asio::any_io_executor ex;
  std::uint32_t ssrc = 0;
  std::vector<sdp::Codec> codecs;
  std::optional<sdp::Codec> negotiated;
  gst::Ptr<GstElement> appsrc;
  gst::Ptr<GstWebRTCRTPTransceiver> transceiver;
  bool closed = false;
  std::function<bool(std::uint16_t)> drop_on_first_send;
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
  if (init.history_packets == 0) init.history_packets = 1;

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

  v->appsrc = gst::sink(gst_element_factory_make("appsrc", nullptr));
  if (!v->appsrc) return common::fail("cannot create the video source");
  GstElement* src = v->appsrc.get();
  g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "block", FALSE,
               "max-bytes", guint64(4 * 1024 * 1024), nullptr);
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

  auto srcpad = gst::adopt(gst_element_get_static_pad(src, "src"));
  if (gst_pad_link(srcpad.get(), sink.get()) != GST_PAD_LINK_OK) return common::fail("cannot link the video source");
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

void disconnect_video_sender(VideoSender::Impl& video) { video.rtcp_signal.reset(); }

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
  const bool drop = impl_->drop_on_first_send && impl_->drop_on_first_send(seq);
  auto& slot = impl_->history[seq % impl_->history.size()];
  slot.emplace(seq, drop ? std::move(p) : p);
  if (drop) return common::ok();
  return impl_->push(slot->second);
}

}  // namespace rtc
