#include "common/rtc/rtc.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gst/app/gstappsrc.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "common/rtc/gst.hpp"
#include "common/rtc/promise.hpp"

namespace rtc {
namespace {

constexpr std::uint32_t kMaxMessageSize = 262144;
constexpr std::size_t kMaxBufferedEvents = 4096;
constexpr std::chrono::seconds kPromiseDeadline{10};

std::string gstring(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

std::string percent_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

struct IceUrl {
  std::string scheme;  // stun, stuns, turn, turns
  std::string host;
  std::uint16_t port = 0;
  std::string transport;  // "", "udp", "tcp"
};

common::Result<IceUrl> parse_ice_url(std::string_view url) {
  IceUrl u;
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return common::fail("ICE server URL has no scheme");
  u.scheme = std::string(url.substr(0, colon));
  if (u.scheme != "stun" && u.scheme != "stuns" && u.scheme != "turn" && u.scheme != "turns")
    return common::fail("unsupported ICE server scheme \"" + u.scheme + "\"");
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) == "//") rest.remove_prefix(2);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view host = rest, port;
  if (!rest.empty() && rest.front() == '[') {
    auto end = rest.find(']');
    if (end == std::string_view::npos) return common::fail("ICE server URL has a bad IPv6 host");
    host = rest.substr(0, end + 1);
    if (end + 1 < rest.size()) {
      if (rest[end + 1] != ':') return common::fail("ICE server URL has a bad port");
      port = rest.substr(end + 2);
    }
  } else if (auto c = rest.rfind(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
  }
  if (host.empty()) return common::fail("ICE server URL has no host");
  u.host = std::string(host);
  u.port = (u.scheme == "stuns" || u.scheme == "turns") ? 5349 : 3478;
  if (!port.empty()) {
    unsigned v = 0;
    for (char ch : port) {
      if (ch < '0' || ch > '9') return common::fail("ICE server URL has a bad port");
      v = v * 10 + unsigned(ch - '0');
      if (v > 65535) return common::fail("ICE server URL has a bad port");
    }
    if (v == 0) return common::fail("ICE server URL has a bad port");
    u.port = std::uint16_t(v);
  }
  if (!query.empty()) {
    if (query == "transport=udp") u.transport = "udp";
    else if (query == "transport=tcp") u.transport = "tcp";
    else return common::fail("ICE server URL has an unsupported query");
  }
  return u;
}

std::vector<std::string> machine_ipv4_addresses() {
  std::vector<std::string> out, loopback;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    ((i->ifa_flags & IFF_LOOPBACK) ? loopback : out).emplace_back(buf);
  }
  freeifaddrs(list);
  return out.empty() ? loopback : out;
}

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
  GstCaps* caps = gst_caps_new_empty();
  gst_caps_append_structure(caps, s);
  return gst::CapsPtr(caps);
}

std::string text_of(GstWebRTCSessionDescription* d) {
  if (!d || !d->sdp) return {};
  return gstring(gst_sdp_message_as_text(d->sdp));
}

struct DescriptionFree {
  void operator()(GstWebRTCSessionDescription* d) const noexcept {
    if (d) gst_webrtc_session_description_free(d);
  }
};
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;

common::Result<DescriptionPtr> make_description(const SessionDescription& d) {
  if (d.sdp.rfind("v=0", 0) != 0 || d.sdp.find("\nm=") == std::string::npos)
    return common::fail("the session description is not SDP with a media section");
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(d.sdp.c_str(), &msg) != GST_SDP_OK || !msg) {
    if (msg) gst_sdp_message_free(msg);
    return common::fail("the session description does not parse");
  }
  return DescriptionPtr(gst_webrtc_session_description_new(
      d.type == SdpType::offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, msg));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace gst {

common::Result<void> ensure_initialized() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
  for (const char* name : {"webrtcbin", "rtpbin", "nicesrc", "nicesink", "dtlssrtpenc", "dtlssrtpdec",
                           "sctpenc", "sctpdec", "appsrc", "rtpfunnel"}) {
    GstElementFactory* f = gst_element_factory_find(name);
    if (!f) return common::fail(std::string("the GStreamer element \"") + name + "\" is not installed");
    gst_object_unref(f);
  }
  return common::ok();
}

}  // namespace gst

common::Result<void> available() { return gst::ensure_initialized(); }

const char* to_string(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::new_: return "new";
    case PeerConnectionState::connecting: return "connecting";
    case PeerConnectionState::connected: return "connected";
    case PeerConnectionState::disconnected: return "disconnected";
    case PeerConnectionState::failed: return "failed";
    case PeerConnectionState::closed: return "closed";
  }
  return "?";
}

const char* to_string(IceGatheringState s) {
  switch (s) {
    case IceGatheringState::new_: return "new";
    case IceGatheringState::gathering: return "gathering";
    case IceGatheringState::complete: return "complete";
  }
  return "?";
}

// ---------------------------------------------------------------------------------------------
// Data channel

struct DataChannel::Impl : std::enable_shared_from_this<DataChannel::Impl> {
  Impl(asio::any_io_executor e, GstWebRTCDataChannel* c) : ex(std::move(e)), channel(c) {}

  asio::any_io_executor ex;
  gst::GPtr<GstWebRTCDataChannel> channel;  // holds a reference
  std::vector<gst::ScopedSignal> signals;
  std::function<void(const DataChannelEvent&)> handler;
  std::deque<DataChannelEvent> pending;
  bool open_delivered = false;
  bool closed_delivered = false;

  struct Closure {
    std::weak_ptr<Impl> self;
  };

  // Any thread.
  void post(DataChannelEvent e) { post_to(ex, weak_from_this(), std::move(e)); }
  static void post_to(const asio::any_io_executor& ex, std::weak_ptr<Impl> w, DataChannelEvent e) {
    asio::post(ex, [w = std::move(w), e = std::move(e)] {
      if (auto self = w.lock()) self->deliver(e);
    });
  }

  // Executor.
  void deliver(const DataChannelEvent& e) {
    if (e.kind == DataChannelEvent::Kind::open) {
      if (open_delivered || closed_delivered) return;
      open_delivered = true;
    }
    if (e.kind == DataChannelEvent::Kind::closed) {
      if (closed_delivered) return;
      closed_delivered = true;
    }
    if (handler) {
      auto h = handler;  // the handler may replace itself
      h(e);
      return;
    }
    if (pending.size() >= kMaxBufferedEvents) pending.pop_front();
    pending.push_back(e);
  }

  static void on_open(GstWebRTCDataChannel*, gpointer d) {
    if (auto s = static_cast<Closure*>(d)->self.lock()) s->post({DataChannelEvent::Kind::open, {}, {}});
  }
  static void on_close(GstWebRTCDataChannel*, gpointer d) {
    if (auto s = static_cast<Closure*>(d)->self.lock()) s->post({DataChannelEvent::Kind::closed, {}, {}});
  }
  static void on_error(GstWebRTCDataChannel*, GError* err, gpointer d) {
    if (auto s = static_cast<Closure*>(d)->self.lock())
      s->post({DataChannelEvent::Kind::error, {}, err && err->message ? err->message : "data channel error"});
  }
  static void on_low(GstWebRTCDataChannel*, gpointer d) {
    if (auto s = static_cast<Closure*>(d)->self.lock())
      s->post({DataChannelEvent::Kind::buffered_amount_low, {}, {}});
  }
  static void on_string(GstWebRTCDataChannel*, gchar* str, gpointer d) {
    auto s = static_cast<Closure*>(d)->self.lock();
    if (!s) return;
    DataChannelEvent e{DataChannelEvent::Kind::message, {}, {}};
    e.message.binary = false;
    e.message.data = str ? str : "";
    e.message.valid_utf8 = g_utf8_validate(e.message.data.data(), gssize(e.message.data.size()), nullptr);
    s->post(std::move(e));
  }
  static void on_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer d) {
    auto s = static_cast<Closure*>(d)->self.lock();
    if (!s) return;
    DataChannelEvent e{DataChannelEvent::Kind::message, {}, {}};
    e.message.binary = true;
    if (bytes) {
      gsize n = 0;
      auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &n));
      if (p) e.message.data.assign(p, n);
    }
    s->post(std::move(e));
  }

  // Connects the signals; for a channel that is already open, queues its open event.
  void attach() {
    auto c = [&] { return new Closure{weak_from_this()}; };
    gpointer ch = channel.get();
    signals.push_back(gst::connect(ch, "on-open", G_CALLBACK(&Impl::on_open), c()));
    signals.push_back(gst::connect(ch, "on-close", G_CALLBACK(&Impl::on_close), c()));
    signals.push_back(gst::connect(ch, "on-error", G_CALLBACK(&Impl::on_error), c()));
    signals.push_back(gst::connect(ch, "on-message-string", G_CALLBACK(&Impl::on_string), c()));
    signals.push_back(gst::connect(ch, "on-message-data", G_CALLBACK(&Impl::on_data), c()));
    signals.push_back(gst::connect(ch, "on-buffered-amount-low", G_CALLBACK(&Impl::on_low), c()));
    GstWebRTCDataChannelState st{};
    g_object_get(ch, "ready-state", &st, nullptr);
    if (st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) post({DataChannelEvent::Kind::open, {}, {}});
  }
};

std::string DataChannel::label() const {
  gchar* s = nullptr;
  g_object_get(impl_->channel.get(), "label", &s, nullptr);
  return gstring(s);
}
std::string DataChannel::protocol() const {
  gchar* s = nullptr;
  g_object_get(impl_->channel.get(), "protocol", &s, nullptr);
  return gstring(s);
}
std::optional<std::uint16_t> DataChannel::id() const {
  gint id = -1;
  g_object_get(impl_->channel.get(), "id", &id, nullptr);
  if (id < 0 || id > 65535) return std::nullopt;
  return std::uint16_t(id);
}
bool DataChannel::ordered() const {
  gboolean o = TRUE;
  g_object_get(impl_->channel.get(), "ordered", &o, nullptr);
  return o;
}
DataChannelState DataChannel::state() const {
  GstWebRTCDataChannelState st{};
  g_object_get(impl_->channel.get(), "ready-state", &st, nullptr);
  switch (st) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return DataChannelState::open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return DataChannelState::closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return DataChannelState::closed;
    default: return DataChannelState::connecting;
  }
}

void DataChannel::set_handler(std::function<void(const DataChannelEvent&)> handler) {
  impl_->handler = std::move(handler);
  if (!impl_->handler) return;
  auto pending = std::move(impl_->pending);
  impl_->pending.clear();
  for (const auto& e : pending) {
    if (!impl_->handler) {
      impl_->pending.push_back(e);
      continue;
    }
    auto h = impl_->handler;
    h(e);
  }
}

common::Result<void> DataChannel::send_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return common::fail("cannot send text containing a NUL byte");
  if (state() != DataChannelState::open) return common::fail("the data channel is not open");
  std::string copy(text);
  GError* err = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(impl_->channel.get(), copy.c_str(), &err)) {
    std::string m = err && err->message ? err->message : "send failed";
    if (err) g_error_free(err);
    return common::fail("cannot send on the data channel").caused_by(m);
  }
  return common::ok();
}

common::Result<void> DataChannel::send_binary(std::span<const std::uint8_t> data) {
  if (state() != DataChannelState::open) return common::fail("the data channel is not open");
  GBytes* bytes = g_bytes_new(data.data(), data.size());
  GError* err = nullptr;
  gboolean ok = gst_webrtc_data_channel_send_data_full(impl_->channel.get(), bytes, &err);
  g_bytes_unref(bytes);
  if (!ok) {
    std::string m = err && err->message ? err->message : "send failed";
    if (err) g_error_free(err);
    return common::fail("cannot send on the data channel").caused_by(m);
  }
  return common::ok();
}

std::uint64_t DataChannel::buffered_amount() const {
  guint64 n = 0;
  g_object_get(impl_->channel.get(), "buffered-amount", &n, nullptr);
  return n;
}
void DataChannel::set_buffered_amount_low_threshold(std::uint64_t bytes) {
  g_object_set(impl_->channel.get(), "buffered-amount-low-threshold", guint64(bytes), nullptr);
}
std::uint64_t DataChannel::buffered_amount_low_threshold() const {
  guint64 n = 0;
  g_object_get(impl_->channel.get(), "buffered-amount-low-threshold", &n, nullptr);
  return n;
}
void DataChannel::close() { gst_webrtc_data_channel_close(impl_->channel.get()); }

// ---------------------------------------------------------------------------------------------
// Video sender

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
    const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc.get()), buf);
    if (flow != GST_FLOW_OK)
      return common::fail("the video sender is not running").caused_by(gst_flow_get_name(flow));
    return common::ok();
  }

  void set_negotiated(sdp::Codec codec) {
    if (negotiated && negotiated->payload_type == codec.payload_type) return;
    negotiated = codec;
    auto caps = codec_caps(codec, ssrc, false);
    g_object_set(appsrc.get(), "caps", caps.get(), nullptr);
  }

  static void on_receiving_rtcp(GObject*, GstBuffer* buffer, gpointer d) {
    auto* c = static_cast<Closure*>(d);
    GstMapInfo map;
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    std::vector<std::uint8_t> bytes(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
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

// ---------------------------------------------------------------------------------------------
// Peer connection

struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl> {
  asio::any_io_executor ex;
  Configuration config;
  gst::Ptr<GstElement> pipeline;
  gst::Ptr<GstElement> webrtc;
  std::vector<gst::ScopedSignal> signals;  // after the elements: destroyed first

  std::optional<SessionDescription> local, remote;
  std::string pending_local_sdp;  // set before set-local-description, for candidate events
  std::vector<std::pair<unsigned, std::string>> held_candidates;  // remote, before our description
  PeerConnectionState state = PeerConnectionState::new_;
  IceGatheringState gathering = IceGatheringState::new_;
  bool closed = false;
  std::thread closer;

  std::function<void(const IceCandidate&)> candidate_handler;
  std::function<void(IceGatheringState)> gathering_handler;
  std::function<void(PeerConnectionState)> state_handler;
  std::function<void(std::shared_ptr<DataChannel>)> channel_handler;
  std::deque<IceCandidate> early_candidates;
  std::deque<std::shared_ptr<DataChannel>> early_channels;
  std::vector<std::weak_ptr<DataChannel::Impl>> channels;
  std::shared_ptr<VideoSender::Impl> video;

  struct Closure {
    std::weak_ptr<Impl> self;
    asio::any_io_executor ex;
  };
  Closure* closure() { return new Closure{weak_from_this(), ex}; }

  ~Impl() {
    if (closer.joinable()) closer.join();
    if (pipeline) gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    if (video) video->closed = true;
    signals.clear();
  }

  template <class F> static void post(Closure* c, F f) {
    asio::post(c->ex, [w = c->self, f = std::move(f)]() mutable {
      if (auto self = w.lock(); self && !self->closed) f(*self);
    });
  }

  // --- trampolines (webrtcbin / libnice threads) ---
  static void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer d) {
    post(static_cast<Closure*>(d), [mline, c = std::string(candidate ? candidate : "")](Impl& s) {
      s.handle_candidate(mline, c);
    });
  }
  static void on_notify_connection(GObject*, GParamSpec*, gpointer d) {
    post(static_cast<Closure*>(d), [](Impl& s) { s.refresh_connection_state(); });
  }
  static void on_notify_gathering(GObject*, GParamSpec*, gpointer d) {
    post(static_cast<Closure*>(d), [](Impl& s) { s.refresh_gathering_state(); });
  }
  static void on_data_channel(GstElement*, GstWebRTCDataChannel* ch, gpointer d) {
    auto* c = static_cast<Closure*>(d);
    // Connect the channel's signals now: it may already be open and carrying messages.
    auto impl = std::make_shared<DataChannel::Impl>(c->ex, GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch)));
    impl->attach();
    post(c, [impl](Impl& s) { s.handle_remote_channel(impl); });
  }
  static GstBusSyncReply on_bus(GstBus*, GstMessage*, gpointer) { return GST_BUS_DROP; }

  // --- executor ---
  void handle_candidate(guint mline, const std::string& candidate) {
    IceCandidate c;
    c.candidate = candidate;
    c.sdp_mline_index = mline;
    auto media = sdp::parse(local ? local->sdp : pending_local_sdp);
    if (mline < media.size()) {
      c.sdp_mid = media[mline].mid;
      c.username_fragment = media[mline].ice_ufrag;
    }
    if (candidate_handler) {
      auto h = candidate_handler;
      h(c);
    } else if (early_candidates.size() < kMaxBufferedEvents) {
      early_candidates.push_back(std::move(c));
    }
  }

  void set_state(PeerConnectionState next) {
    if (next == state) return;
    state = next;
    if (state_handler) {
      auto h = state_handler;
      h(next);
    }
  }

  void refresh_connection_state() {
    GstWebRTCPeerConnectionState st{};
    g_object_get(webrtc.get(), "connection-state", &st, nullptr);
    switch (st) {
      case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: set_state(PeerConnectionState::new_); break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: set_state(PeerConnectionState::connecting); break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: set_state(PeerConnectionState::connected); break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: set_state(PeerConnectionState::disconnected); break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: set_state(PeerConnectionState::failed); break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: set_state(PeerConnectionState::closed); break;
    }
  }

  void refresh_gathering_state() {
    GstWebRTCICEGatheringState st{};
    g_object_get(webrtc.get(), "ice-gathering-state", &st, nullptr);
    IceGatheringState next = st == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE    ? IceGatheringState::complete
                             : st == GST_WEBRTC_ICE_GATHERING_STATE_GATHERING ? IceGatheringState::gathering
                                                                              : IceGatheringState::new_;
    if (next == gathering) return;
    gathering = next;
    if (gathering_handler) {
      auto h = gathering_handler;
      h(next);
    }
  }

  void handle_remote_channel(std::shared_ptr<DataChannel::Impl> impl) {
    channels.push_back(impl);
    auto ch = std::make_shared<DataChannel>(std::move(impl));
    if (channel_handler) {
      auto h = channel_handler;
      h(ch);
    } else if (early_channels.size() < kMaxBufferedEvents) {
      early_channels.push_back(std::move(ch));
    }
  }

  // After a description is applied: the transport exists, hook RTCP and pick the video codec.
  void after_description() {
    if (!video) return;
    if (remote) {
      if (auto codec = sdp::first_video_codec(remote->sdp)) video->set_negotiated(*codec);
    }
    if (video->rtcp_hooked) return;
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc.get()), "rtpbin");
    if (!rtpbin) return;
    auto rtpbin_ref = gst::adopt(rtpbin);
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
    if (!session) return;
    auto* c = new VideoSender::Impl::Closure{video, ex};
    video->rtcp_signal =
        gst::connect(session, "on-receiving-rtcp", G_CALLBACK(&VideoSender::Impl::on_receiving_rtcp), c);
    g_object_unref(session);
    video->rtcp_hooked = true;
  }
};

common::Result<std::shared_ptr<PeerConnection>> PeerConnection::create(asio::any_io_executor executor,
                                                                      Configuration config) {
  ORVELLA_TRY(gst::ensure_initialized());
  auto impl = std::make_shared<Impl>();
  impl->ex = std::move(executor);
  impl->config = std::move(config);

  impl->pipeline = gst::sink(gst_pipeline_new(nullptr));
  impl->webrtc = gst::sink(gst_element_factory_make("webrtcbin", nullptr));
  if (!impl->pipeline || !impl->webrtc) return common::fail("cannot create the WebRTC pipeline");
  GstElement* webrtc = impl->webrtc.get();
  gst_bin_add(GST_BIN(impl->pipeline.get()), webrtc);

  {
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(impl->pipeline.get()));
    gst_bus_set_sync_handler(bus, &Impl::on_bus, nullptr, nullptr);
    gst_object_unref(bus);
  }

  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "ice-transport-policy",
               impl->config.ice_transport_policy == IceTransportPolicy::relay
                   ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY
                   : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
               nullptr);

  // ICE servers. The URIs carry credentials: never log them.
  bool have_stun = false;
  for (const auto& server : impl->config.ice_servers) {
    for (const auto& url : server.urls) {
      auto parsed = parse_ice_url(url);
      if (!parsed) return std::move(parsed).error().context("invalid ICE server URL");
      const std::string port = std::to_string(parsed->port);
      if (parsed->scheme == "stun" || parsed->scheme == "stuns") {
        if (have_stun) continue;  // webrtcbin takes one STUN server
        have_stun = true;
        std::string uri = "stun://" + parsed->host + ":" + port;
        g_object_set(webrtc, "stun-server", uri.c_str(), nullptr);
      } else {
        std::string uri = parsed->scheme + "://" + percent_encode(server.username) + ":" +
                          percent_encode(server.credential) + "@" + parsed->host + ":" + port;
        if (!parsed->transport.empty()) uri += "?transport=" + parsed->transport;
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", uri.c_str(), &added);
        if (!added) return common::fail("the TURN server was refused");
      }
    }
  }

  // ICE agent: IPv4 UDP host candidates on the addresses we choose; no TCP candidates.
  {
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice) return common::fail("webrtcbin has no ICE agent");
    g_object_set(ice, "ice-tcp", FALSE, "ice-udp", TRUE, nullptr);
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    g_object_unref(ice);
    if (!agent) return common::fail("webrtcbin's ICE agent is not libnice");
    auto addresses = impl->config.local_addresses.empty() ? machine_ipv4_addresses()
                                                          : impl->config.local_addresses;
    for (const auto& a : addresses) {
      NiceAddress addr;
      nice_address_init(&addr);
      if (!nice_address_set_from_string(&addr, a.c_str()) || nice_address_ip_version(&addr) != 4) {
        g_object_unref(agent);
        return common::fail("invalid local address \"" + a + "\"");
      }
      nice_agent_add_local_address(agent, &addr);
    }
    g_object_unref(agent);
  }

  auto conn = [&](const char* signal, GCallback cb) {
    impl->signals.push_back(gst::connect(webrtc, signal, cb, impl->closure()));
  };
  conn("on-ice-candidate", G_CALLBACK(&Impl::on_ice_candidate));
  conn("notify::connection-state", G_CALLBACK(&Impl::on_notify_connection));
  conn("notify::ice-gathering-state", G_CALLBACK(&Impl::on_notify_gathering));
  conn("on-data-channel", G_CALLBACK(&Impl::on_data_channel));

  if (gst_element_set_state(impl->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return common::fail("cannot start the WebRTC pipeline");
  return std::make_shared<PeerConnection>(std::move(impl));
}

PeerConnection::~PeerConnection() = default;

namespace {

asio::awaitable<common::Result<SessionDescription>> create_description(
    PeerConnection::Impl& impl, const char* signal, const char* field, SdpType type) {
  if (impl.closed) co_return common::fail("the peer connection is closed");
  auto keep = impl.shared_from_this();
  auto outcome = co_await gst::await_promise(
      impl.ex,
      [&](GstPromise* p) { g_signal_emit_by_name(impl.webrtc.get(), signal, nullptr, p); },
      kPromiseDeadline);
  const std::string what = type == SdpType::offer ? "cannot create an offer" : "cannot create an answer";
  if (outcome->error) co_return common::fail(what).caused_by(*outcome->error);
  if (!outcome->reply) co_return common::fail(what).caused_by("empty reply");
  GstWebRTCSessionDescription* d = nullptr;
  gst_structure_get(outcome->reply.get(), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &d, nullptr);
  if (!d) co_return common::fail(what).caused_by("reply without a description");
  std::string text = text_of(d);
  gst_webrtc_session_description_free(d);
  text = sdp::with_max_message_size(text, kMaxMessageSize);
  if (impl.video) text = sdp::with_video_codec_lines(text, impl.video->codecs);
  co_return SessionDescription{type, std::move(text)};
}

// The description is moved to the heap before the coroutine starts, so that its frame holds no
// object with a short-string buffer of its own (GCC 12 has relocated those bitwise).
asio::awaitable<common::Result<void>> apply_description(PeerConnection::Impl& impl,
                                                        std::unique_ptr<SessionDescription> owned,
                                                        bool is_local) {
  SessionDescription& d = *owned;
  if (impl.closed) co_return common::fail("the peer connection is closed");
  auto keep = impl.shared_from_this();
  const char* what = is_local ? "cannot set the local description" : "cannot set the remote description";
  if (is_local) d.sdp = sdp::with_max_message_size(d.sdp, kMaxMessageSize);
  auto desc = make_description(d);
  if (!desc) co_return std::move(desc).error().context(what);
  if (is_local) impl.pending_local_sdp = d.sdp;
  GstWebRTCSessionDescription* raw = desc->get();
  auto outcome = co_await gst::await_promise(
      impl.ex,
      [&](GstPromise* p) {
        g_signal_emit_by_name(impl.webrtc.get(), is_local ? "set-local-description" : "set-remote-description",
                              raw, p);
      },
      kPromiseDeadline);
  if (outcome->error) co_return common::fail(what).caused_by(*outcome->error);
  if (impl.closed) co_return common::fail(what).caused_by("the peer connection is closed");
  (is_local ? impl.local : impl.remote) = std::move(d);
  if (is_local) {
    for (const auto& [index, candidate] : impl.held_candidates)
      g_signal_emit_by_name(impl.webrtc.get(), "add-ice-candidate", guint(index), candidate.c_str());
    impl.held_candidates.clear();
  }
  impl.after_description();
  co_return common::ok();
}

}  // namespace

asio::awaitable<common::Result<SessionDescription>> PeerConnection::create_offer() {
  return create_description(*impl_, "create-offer", "offer", SdpType::offer);
}
asio::awaitable<common::Result<SessionDescription>> PeerConnection::create_answer() {
  return create_description(*impl_, "create-answer", "answer", SdpType::answer);
}
asio::awaitable<common::Result<void>> PeerConnection::set_local_description(SessionDescription d) {
  return apply_description(*impl_, std::make_unique<SessionDescription>(std::move(d)), true);
}
asio::awaitable<common::Result<void>> PeerConnection::set_remote_description(SessionDescription d) {
  return apply_description(*impl_, std::make_unique<SessionDescription>(std::move(d)), false);
}

common::Result<void> PeerConnection::add_ice_candidate(const IceCandidate& c) {
  if (impl_->closed) return common::fail("the peer connection is closed");
  if (!impl_->remote) return common::fail("cannot add an ICE candidate before the remote description");
  if (c.candidate.empty()) return common::ok();  // end of candidates: nothing to do for libnice
  std::optional<unsigned> index = c.sdp_mline_index;
  if (!index && c.sdp_mid) {
    auto media = sdp::parse(impl_->remote->sdp);
    for (unsigned i = 0; i < media.size(); ++i)
      if (media[i].mid == c.sdp_mid) index = i;
    if (!index) return common::fail("the ICE candidate names an unknown sdpMid \"" + *c.sdp_mid + "\"");
  }
  if (!index) return common::fail("the ICE candidate has neither sdpMid nor sdpMLineIndex");
  if (!impl_->local) {
    // webrtcbin has no ICE stream for an answerer before its answer is set: hold the candidate.
    impl_->held_candidates.emplace_back(*index, c.candidate);
    return common::ok();
  }
  g_signal_emit_by_name(impl_->webrtc.get(), "add-ice-candidate", guint(*index), c.candidate.c_str());
  return common::ok();
}

std::optional<SessionDescription> PeerConnection::local_description() const { return impl_->local; }
std::optional<SessionDescription> PeerConnection::remote_description() const { return impl_->remote; }
PeerConnectionState PeerConnection::connection_state() const { return impl_->state; }
IceGatheringState PeerConnection::gathering_state() const { return impl_->gathering; }

void PeerConnection::on_local_candidate(std::function<void(const IceCandidate&)> handler) {
  impl_->candidate_handler = std::move(handler);
  auto early = std::move(impl_->early_candidates);
  impl_->early_candidates.clear();
  for (const auto& c : early)
    if (impl_->candidate_handler) impl_->candidate_handler(c);
}
void PeerConnection::on_gathering_state(std::function<void(IceGatheringState)> handler) {
  impl_->gathering_handler = std::move(handler);
}
void PeerConnection::on_connection_state(std::function<void(PeerConnectionState)> handler) {
  impl_->state_handler = std::move(handler);
}
void PeerConnection::on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler) {
  impl_->channel_handler = std::move(handler);
  auto early = std::move(impl_->early_channels);
  impl_->early_channels.clear();
  for (auto& c : early)
    if (impl_->channel_handler) impl_->channel_handler(c);
}

common::Result<std::shared_ptr<DataChannel>> PeerConnection::create_data_channel(
    const std::string& label, const DataChannelInit& init) {
  if (impl_->closed) return common::fail("the peer connection is closed");
  if (init.max_retransmits && init.max_packet_lifetime)
    return common::fail("a data channel takes max retransmits or max packet lifetime, not both");
  if (label.size() > 65535) return common::fail("the data channel label is too long");
  GstStructure* opts = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, gboolean(init.ordered),
                                         "protocol", G_TYPE_STRING, init.protocol.c_str(), nullptr);
  if (init.max_retransmits) gst_structure_set(opts, "max-retransmits", G_TYPE_INT, int(*init.max_retransmits), nullptr);
  if (init.max_packet_lifetime)
    gst_structure_set(opts, "max-packet-lifetime", G_TYPE_INT, int(*init.max_packet_lifetime), nullptr);
  GstWebRTCDataChannel* ch = nullptr;
  g_signal_emit_by_name(impl_->webrtc.get(), "create-data-channel", label.c_str(), opts, &ch);
  gst_structure_free(opts);
  if (!ch) return common::fail("cannot create the data channel \"" + label + "\"");
  auto impl = std::make_shared<DataChannel::Impl>(impl_->ex, ch);
  impl->attach();
  impl_->channels.push_back(impl);
  return std::make_shared<DataChannel>(std::move(impl));
}

common::Result<std::shared_ptr<VideoSender>> PeerConnection::add_video_sender(VideoSenderInit init) {
  if (impl_->closed) return common::fail("the peer connection is closed");
  if (impl_->video) return common::fail("the peer connection already has a video sender");
  if (impl_->local || impl_->remote) return common::fail("a video sender must be added before negotiation");
  if (init.codecs.empty()) return common::fail("a video sender needs at least one codec");
  for (const auto& c : init.codecs)
    if (c.payload_type < 96 || c.payload_type > 127 || c.encoding_name.empty() || c.clock_rate == 0)
      return common::fail("invalid video codec (dynamic payload type, name and clock rate required)");
  if (init.history_packets == 0) init.history_packets = 1;

  auto v = std::make_shared<VideoSender::Impl>();
  v->ex = impl_->ex;
  if (init.ssrc) {
    v->ssrc = *init.ssrc;
  } else {
    std::random_device rd;
    v->ssrc = std::uniform_int_distribution<std::uint32_t>(1, 0xfffffffeu)(rd);
  }
  v->codecs = init.codecs;
  v->drop_on_first_send = std::move(init.drop_on_first_send);
  v->history.resize(init.history_packets);

  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  if (!src) return common::fail("cannot create the video source");
  v->appsrc = gst::sink(src);
  g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "block", FALSE,
               "max-bytes", guint64(4 * 1024 * 1024), nullptr);
  gst_bin_add(GST_BIN(impl_->pipeline.get()), src);

  GstPad* sink = gst_element_request_pad_simple(impl_->webrtc.get(), "sink_%u");
  if (!sink) return common::fail("webrtcbin gave no video sink pad");
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(sink, "transceiver", &trans, nullptr);
  if (!trans) {
    gst_object_unref(sink);
    return common::fail("webrtcbin gave no video transceiver");
  }
  v->transceiver = gst::adopt(trans);
  GstCaps* prefs = gst_caps_new_empty();
  for (std::size_t i = 0; i < init.codecs.size(); ++i) {
    auto caps = codec_caps(init.codecs[i], v->ssrc, true);
    gst_caps_append(prefs, caps.release());
  }
  g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
               prefs, nullptr);
  gst_caps_unref(prefs);

  GstPad* srcpad = gst_element_get_static_pad(src, "src");
  GstPadLinkReturn linked = gst_pad_link(srcpad, sink);
  gst_object_unref(srcpad);
  gst_object_unref(sink);
  if (linked != GST_PAD_LINK_OK) return common::fail("cannot link the video source");
  gst_element_sync_state_with_parent(src);

  impl_->video = v;
  return std::make_shared<VideoSender>(std::move(v));
}

asio::awaitable<void> PeerConnection::close() {
  auto impl = impl_;
  if (impl->closed) co_return;
  for (auto& w : impl->channels)
    if (auto c = w.lock()) gst_webrtc_data_channel_close(c->channel.get());
  impl->closed = true;
  if (impl->video) impl->video->closed = true;
  // Setting the pipeline to NULL joins the streaming threads: do it off the executor.
  gst::Ptr<GstElement> pipeline(GST_ELEMENT(gst_object_ref(impl->pipeline.get())));
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto ex = asio::get_associated_executor(handler, impl->ex);
        impl->closer = std::thread([pipeline = std::move(pipeline), handler = std::move(handler), ex]() mutable {
          gst_element_set_state(pipeline.get(), GST_STATE_NULL);
          asio::post(ex, std::move(handler));
        });
      },
      asio::use_awaitable);
  impl->closer.join();
  impl->signals.clear();
  if (impl->video) impl->video->rtcp_signal.reset();
  for (auto& w : impl->channels)
    if (auto c = w.lock()) {
      c->deliver({DataChannelEvent::Kind::closed, {}, {}});
      c->signals.clear();
    }
  auto handler = std::move(impl->state_handler);
  impl->candidate_handler = nullptr;
  impl->gathering_handler = nullptr;
  impl->channel_handler = nullptr;
  if (impl->state != PeerConnectionState::closed) {
    impl->state = PeerConnectionState::closed;
    if (handler) handler(PeerConnectionState::closed);
  }
}

}  // namespace rtc
