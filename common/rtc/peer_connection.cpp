#include "common/rtc/peer_connection.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nice/agent.h>

#include <deque>
#include <thread>

#include "common/rtc/data_channel_impl.hpp"
#include "common/rtc/gst.hpp"
#include "common/rtc/promise.hpp"
#include "common/rtc/sdp.hpp"
#include "common/rtc/transport_close.hpp"
#include "common/rtc/video_sender_impl.hpp"

namespace rtc {
namespace {

constexpr std::size_t kMaxEarlyEvents = 4096;  // candidates and channels before their handler is set
// The a=max-message-size of webrtcbin's own copy of our descriptions (never sent to the peer):
// the largest it reads (an int), so that the peer's limit is the smaller one.
constexpr std::uint32_t kUnboundedSendSize = 2147483647;
// How long the transports' last packets (the SCTP ABORT, DTLS's close_notify) may take to leave:
// only our own streaming threads are waited for.
constexpr std::chrono::milliseconds kTransportCloseLimit{500};

struct IfaddrsFree {
  void operator()(ifaddrs* list) const noexcept { if (list) freeifaddrs(list); }
};

std::vector<std::string> machine_ipv4_addresses() {
  std::vector<std::string> out, loopback;
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return out;
  std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
  for (ifaddrs* i = list.get(); i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    ((i->ifa_flags & IFF_LOOPBACK) ? loopback : out).emplace_back(buf);
  }
  return out.empty() ? loopback : out;
}

// The URIs carry credentials: never log them.
common::Result<void> add_ice_servers(GstElement* webrtc, const std::vector<IceServer>& servers) {
  auto uris = ice_server_uris(servers);
  if (!uris) return std::move(uris).error();
  if (uris->stun) g_object_set(webrtc, "stun-server", uris->stun->c_str(), nullptr);
  for (const auto& uri : uris->turn) {
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtc, "add-turn-server", uri.c_str(), &added);
    if (!added) return common::fail("the TURN server was refused");
  }
  return common::ok();
}

// IPv4 UDP host candidates on the addresses we choose; no TCP candidates, and no UPnP: libnice
// would otherwise ask the local network's router to forward the ICE ports from the internet, with
// an SSDP search from every local address and an HTTP listener of its UPnP client on each.
common::Result<void> configure_ice_agent(GstElement* webrtc, const std::vector<std::string>& local_addresses) {
  GObject* raw_ice = nullptr;
  g_object_get(webrtc, "ice-agent", &raw_ice, nullptr);
  gst::GPtr<GObject> ice(raw_ice);
  if (!ice) return common::fail("webrtcbin has no ICE agent");
  NiceAgent* raw_agent = nullptr;
  g_object_get(ice.get(), "agent", &raw_agent, nullptr);
  gst::GPtr<NiceAgent> agent(raw_agent);
  if (!agent) return common::fail("webrtcbin's ICE agent is not libnice");
  // On the agent itself, read back: these fields are what its gathering looks at.
  g_object_set(agent.get(), "upnp", FALSE, "ice-tcp", FALSE, "ice-udp", TRUE, nullptr);
  gboolean upnp = TRUE, tcp = TRUE, udp = FALSE;
  g_object_get(agent.get(), "upnp", &upnp, "ice-tcp", &tcp, "ice-udp", &udp, nullptr);
  if (upnp || tcp || !udp) return common::fail("the ICE agent did not take UDP-only candidates without UPnP");
  auto addresses = local_addresses.empty() ? machine_ipv4_addresses() : local_addresses;
  for (const auto& a : addresses) {
    NiceAddress addr;
    nice_address_init(&addr);
    if (!nice_address_set_from_string(&addr, a.c_str()) || nice_address_ip_version(&addr) != 4)
      return common::fail("invalid local address \"" + a + "\"");
    nice_agent_add_local_address(agent.get(), &addr);
  }
  return common::ok();
}

std::string text_of(const GstWebRTCSessionDescription* d) {
  if (!d || !d->sdp) return {};
  return gst::take_string(gst_sdp_message_as_text(d->sdp));
}

common::Result<gst::DescriptionPtr> make_description(const SessionDescription& d) {
  if (d.sdp.rfind("v=0", 0) != 0 || d.sdp.find("\nm=") == std::string::npos)
    return common::fail("the session description is not SDP with a media section");
  GstSDPMessage* raw = nullptr;
  const GstSDPResult parsed = gst_sdp_message_new_from_text(d.sdp.c_str(), &raw);
  gst::SdpMessagePtr msg(raw);
  if (parsed != GST_SDP_OK || !msg) return common::fail("the session description does not parse");
  return gst::DescriptionPtr(gst_webrtc_session_description_new(  // takes the message
      d.type == SdpType::offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, msg.release()));
}

}  // namespace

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

// ---------------------------------------------------------------------------------------------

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
  bool closed = false;   // close() has begun: the connection takes no more calls
  bool stopped = false;  // the pipeline has stopped: late events are dropped
  std::function<void()> closing_wake;  // while close() waits for the channels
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
    if (video) stop_video_sender(*video);
    signals.clear();
  }

  // Any thread: the connection is looked up on the executor.
  template <class F> static void post(Closure* c, F f) {
    asio::post(c->ex, [w = c->self, f = std::move(f)]() mutable {
      if (auto self = w.lock(); self && !self->stopped) f(*self);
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
    auto impl = attach_data_channel(c->ex, gst::GPtr<GstWebRTCDataChannel>(GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch))));
    post(c, [impl](Impl& s) { s.handle_remote_channel(impl); });
  }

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
    } else if (early_candidates.size() < kMaxEarlyEvents) {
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
    if (closing_wake) {
      auto wake = closing_wake;
      wake();
    }
  }

  // Whether the far side can no longer answer a channel's close.
  bool peer_gone() const {
    if (state == PeerConnectionState::disconnected || state == PeerConnectionState::failed ||
        state == PeerConnectionState::closed)
      return true;
    GObject* raw = nullptr;
    g_object_get(webrtc.get(), "sctp-transport", &raw, nullptr);
    gst::GPtr<GObject> sctp(raw);
    if (!sctp) return true;
    GstWebRTCSCTPTransportState st{};
    g_object_get(sctp.get(), "state", &st, nullptr);
    return st != GST_WEBRTC_SCTP_TRANSPORT_STATE_CONNECTED;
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
    if (closed) {  // opened by the far side while we close: closed with the others, never handed out
      (void)close_data_channel(*impl);
      return;
    }
    auto ch = std::make_shared<DataChannel>(std::move(impl));
    if (channel_handler) {
      auto h = channel_handler;
      h(ch);
    } else if (early_channels.size() < kMaxEarlyEvents) {
      early_channels.push_back(std::move(ch));
    }
  }

  // After a description is applied: the transport exists, hook RTCP and pick the video codec.
  void after_description() {
    if (video) rtc::after_description(*video, webrtc.get(), remote ? &remote->sdp : nullptr);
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

  auto bus = gst::adopt(gst_pipeline_get_bus(GST_PIPELINE(impl->pipeline.get())));
  gst_bus_set_sync_handler(bus.get(), &gst::log_errors_and_drop, nullptr, nullptr);

  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "ice-transport-policy",
               impl->config.ice_transport_policy == IceTransportPolicy::relay
                   ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY
                   : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
               nullptr);
  ORVELLA_TRY(add_ice_servers(webrtc, impl->config.ice_servers));
  ORVELLA_TRY(configure_ice_agent(webrtc, impl->config.local_addresses));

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
      impl.config.description_limit);
  const std::string what = type == SdpType::offer ? "cannot create an offer" : "cannot create an answer";
  if (outcome->error) co_return common::fail(what).caused_by(*outcome->error);
  if (!outcome->reply) co_return common::fail(what).caused_by("empty reply");
  GstWebRTCSessionDescription* raw = nullptr;
  gst_structure_get(outcome->reply.get(), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr);
  gst::DescriptionPtr d(raw);
  if (!d) co_return common::fail(what).caused_by("reply without a description");
  std::string text = text_of(d.get());
  text = sdp::with_max_message_size(text, std::uint32_t(kMaxMessageSize));
  if (impl.video) text = sdp::with_video_codec_lines(text, offered_codecs(*impl.video));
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
  // The peer reads our receive limit in the text it is sent (kept as local_description()). Our
  // send limit is webrtcbin's: the smaller of the a=max-message-size of its own copy of our
  // description and of the peer's (see rtc.hpp). Its copy carries the largest limit it reads, so
  // that the peer's own limit is the one our sends are held to.
  if (is_local) d.sdp = sdp::with_max_message_size(d.sdp, std::uint32_t(kMaxMessageSize));
  auto desc = is_local ? make_description({d.type, sdp::with_max_message_size(d.sdp, kUnboundedSendSize)})
                       : make_description(d);
  if (!desc) co_return std::move(desc).error().context(what);
  if (is_local) impl.pending_local_sdp = d.sdp;
  GstWebRTCSessionDescription* raw = desc->get();
  auto outcome = co_await gst::await_promise(
      impl.ex,
      [&](GstPromise* p) {
        g_signal_emit_by_name(impl.webrtc.get(), is_local ? "set-local-description" : "set-remote-description",
                              raw, p);
      },
      impl.config.description_limit);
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
  gst::StructurePtr opts(gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, gboolean(init.ordered),
                                           "protocol", G_TYPE_STRING, init.protocol.c_str(), nullptr));
  if (init.max_retransmits)
    gst_structure_set(opts.get(), "max-retransmits", G_TYPE_INT, int(*init.max_retransmits), nullptr);
  if (init.max_packet_lifetime)
    gst_structure_set(opts.get(), "max-packet-lifetime", G_TYPE_INT, int(*init.max_packet_lifetime), nullptr);
  GstWebRTCDataChannel* raw = nullptr;
  g_signal_emit_by_name(impl_->webrtc.get(), "create-data-channel", label.c_str(), opts.get(), &raw);
  gst::GPtr<GstWebRTCDataChannel> channel(raw);
  if (!channel) return common::fail("cannot create the data channel \"" + label + "\"");
  auto impl = attach_data_channel(impl_->ex, std::move(channel));
  impl_->channels.push_back(impl);
  return std::make_shared<DataChannel>(std::move(impl));
}

common::Result<std::shared_ptr<VideoSender>> PeerConnection::add_video_sender(VideoSenderInit init) {
  if (impl_->closed) return common::fail("the peer connection is closed");
  if (impl_->video) return common::fail("the peer connection already has a video sender");
  if (impl_->local || impl_->remote) return common::fail("a video sender must be added before negotiation");
  auto made = make_video_sender(impl_->ex, impl_->pipeline.get(), impl_->webrtc.get(), std::move(init));
  if (!made) return std::move(made).error();
  impl_->video = *made;
  return std::make_shared<VideoSender>(std::move(*made));
}

namespace {

// Executor. Closes every channel and waits until the far side has answered each close, the peer
// is gone or the close limit has passed. A channel's reset goes out only while the pipeline plays,
// and the far side's channel closes only once it has reset its own end in turn.
asio::awaitable<void> close_channels(PeerConnection::Impl& impl) {
  std::vector<std::shared_ptr<DataChannel::Impl>> waiting;
  for (auto& w : impl.channels)
    if (auto c = w.lock(); c && close_data_channel(*c)) waiting.push_back(std::move(c));
  if (waiting.empty()) co_return;
  const auto deadline = std::chrono::steady_clock::now() + impl.config.close_limit;
  asio::steady_timer wake(impl.ex);
  auto notify = [&wake] { wake.cancel(); };
  for (auto& c : waiting) on_data_channel_closed(*c, notify);
  impl.closing_wake = notify;
  for (;;) {
    std::erase_if(waiting, [](const auto& c) {
      if (!data_channel_closed(*c)) return false;
      on_data_channel_closed(*c, nullptr);
      return true;
    });
    if (waiting.empty() || impl.peer_gone() || std::chrono::steady_clock::now() >= deadline) break;
    wake.expires_at(deadline);
    (void)co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  impl.closing_wake = nullptr;
  for (auto& c : waiting) on_data_channel_closed(*c, nullptr);
}

}  // namespace

asio::awaitable<void> PeerConnection::close() {
  auto impl = impl_;
  if (impl->closed) co_return;
  impl->closed = true;
  // Bounded throughout; a caller's deadline must not leave the pipeline half stopped.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  if (impl->video) stop_video_sender(*impl->video);
  co_await close_channels(*impl);
  // The transports' last packets, then NULL, which joins the streaming threads: both block, so
  // they run off the executor.
  auto pipeline = gst::ref(impl->pipeline.get());
  auto webrtc = gst::ref(impl->webrtc.get());
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto ex = asio::get_associated_executor(handler, impl->ex);
        impl->closer = std::thread([pipeline = std::move(pipeline), webrtc = std::move(webrtc),
                                    handler = std::move(handler), ex]() mutable {
          auto held = end_transports(webrtc.get(), kTransportCloseLimit);
          gst_element_set_state(pipeline.get(), GST_STATE_NULL);
          if (held) gst_element_set_state(held.get(), GST_STATE_NULL);
          asio::post(ex, std::move(handler));
        });
      },
      asio::use_awaitable);
  impl->closer.join();
  impl->stopped = true;
  impl->signals.clear();
  if (impl->video) disconnect_video_sender(*impl->video);
  for (auto& w : impl->channels)
    if (auto c = w.lock()) finish_data_channel(*c);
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
