#include "host/signaling/peer_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>

#include "common/async/timer.hpp"
#include "common/net/url.hpp"
#include "common/rtc/peer_connection.hpp"
#include "common/rtc/sdp.hpp"
#include "host/formats/service_api.hpp"
#include "host/formats/stream_profile.hpp"
#include "host/signaling/image_transfer.hpp"
#include "host/signaling/rtcp_reader.hpp"
#include "common/core/log.hpp"

namespace peer_session {

namespace asio = boost::asio;
using common::Result;

SessionSettings SessionSettings::from_config(const config::HostConfig& config) {
  SessionSettings s;
  s.api_base_url = config.signaling.api_base_url;
  s.default_quality = config.capture.default_quality;
  s.preferred_codec = config.capture.preferred_codec;
  s.initial_target = config.capture.initial_target;
  s.respect_activity_lease = config.capture.respect_activity_lease;
  s.activity_lease_ttl_ms = config.capture.activity_lease_ttl_ms;
  s.image_transfer_enabled = config.image_transfer.enabled;
  return s;
}

// ---- ICE servers ----

namespace {

std::vector<rtc::IceServer> default_ice_servers(const SessionSettings& settings) {
  return {rtc::IceServer{{settings.default_stun_url}, "", ""}};
}

std::vector<rtc::IceServer> convert_ice_servers(const service_api::IceServersResponseData& data) {
  std::vector<rtc::IceServer> out;
  for (const auto& entry : data.ice_servers) {
    rtc::IceServer server;
    if (entry.urls.is_string()) {
      server.urls.push_back(entry.urls.get<std::string>());
    } else if (entry.urls.is_array()) {
      for (const auto& u : entry.urls)
        if (u.is_string()) server.urls.push_back(u.get<std::string>());
    }
    if (server.urls.empty()) continue;
    server.username = entry.username.value_or("");
    server.credential = entry.credential.value_or("");
    out.push_back(std::move(server));
  }
  return out;
}

asio::awaitable<Result<std::vector<rtc::IceServer>>> request_ice_servers(std::string url, std::string token,
                                                                         common::net::HttpClient& client,
                                                                         std::chrono::milliseconds timeout) {
  auto parsed = common::net::Url::parse(url);
  if (!parsed.ok()) co_return std::move(parsed).error();
  if (!parsed->has_host() || parsed->host().empty()) co_return common::fail("the ICE server address has no host");
  common::net::HttpRequest request;
  request.method = "POST";
  request.url = parsed->href();
  request.headers.push_back({"Authorization", "Bearer " + token});
  common::net::HttpRequestLimits limits;
  limits.timeout = timeout;
  limits.body_limit = 1 << 20;
  auto reply = co_await client.fetch(std::move(request), limits);
  if (!reply.ok()) co_return std::move(reply).error();
  if (reply->status >= 400 && reply->status <= 599) co_return common::fail("ICE server request refused");
  auto decoded = service_api::ApiResponse<service_api::IceServersResponseData>::from_json(reply->body);
  if (!decoded.ok()) co_return std::move(decoded).error();
  co_return convert_ice_servers(decoded->data);
}

}  // namespace

asio::awaitable<std::vector<rtc::IceServer>> fetch_ice_servers(std::string api_base_url, std::string token,
                                                              common::net::HttpClient& client,
                                                              const SessionSettings& settings) {
  while (!api_base_url.empty() && api_base_url.back() == '/') api_base_url.pop_back();
  std::string url = api_base_url + "/webrtc/ice-servers";
  // The client's own limit covers connecting, sending and reading; this one also bounds name
  // resolution, so a stalled service never holds the event loop longer than the deadline.
  auto request = request_ice_servers(std::move(url), std::move(token), client, settings.ice_request_timeout);
  auto outcome = co_await common::async::with_timeout(settings.ice_request_timeout + std::chrono::milliseconds(500),
                                                      std::move(request));
  if (!outcome || !outcome->ok()) co_return default_ice_servers(settings);
  co_return std::move(**outcome);
}

asio::awaitable<BridgedIceServers> pass_through_ice_servers(std::vector<rtc::IceServer> servers) {
  BridgedIceServers out;
  out.servers = std::move(servers);
  co_return out;
}

// ---- The session ----

namespace {

template <class T>
asio::awaitable<void> fill(std::optional<T>& out, asio::awaitable<T> op) {
  out.emplace(co_await std::move(op));
}

// Runs `op` on `strand` and comes back with its result (for results without a default value).
template <class T>
asio::awaitable<T> on_strand(asio::strand<asio::any_io_executor> strand, asio::awaitable<T> op) {
  std::optional<T> out;
  auto body = fill(out, std::move(op));
  auto spawned = asio::co_spawn(strand, std::move(body), asio::use_awaitable);
  co_await std::move(spawned);
  co_return std::move(*out);
}

ConnectionState map_state(rtc::PeerConnectionState s) {
  switch (s) {
    case rtc::PeerConnectionState::new_: return ConnectionState::new_;
    case rtc::PeerConnectionState::connecting: return ConnectionState::connecting;
    case rtc::PeerConnectionState::connected: return ConnectionState::connected;
    case rtc::PeerConnectionState::disconnected: return ConnectionState::disconnected;
    case rtc::PeerConnectionState::failed: return ConnectionState::failed;
    case rtc::PeerConnectionState::closed: return ConnectionState::closed;
  }
  return ConnectionState::unspecified;
}

// The fields every relay record of a session carries.
struct RelayIdentity {
  std::string session_id, session_token, sender, receiver, room_id;

  signaling::WebRtcSignalRelayData record() const {
    signaling::WebRtcSignalRelayData r;
    r.session_id = session_id;
    r.session_token = session_token;
    r.room_id = room_id;
    r.sender = sender;
    r.receiver = receiver;
    r.is_remote_desk = true;
    return r;
  }
};

// Local candidates go out through the connection of the latest offer. Those gathered before
// the first offer has been queued wait, so the controller never sees a candidate for an offer
// it has not had. Used on the session's strand only.
class CandidateRelay {
public:
  explicit CandidateRelay(RelayIdentity identity, socketio_client::SignalingSender sender)
      : identity_(std::move(identity)), sender_(std::move(sender)) {}

  void on_local(const rtc::IceCandidate& c) {
    if (c.candidate.empty()) return;  // end of gathering: nothing is sent
    std::string text = c.candidate;
    if (text.rfind("candidate:", 0) != 0) text = "candidate:" + text;
    if (!offer_sent_) {
      held_.push_back(std::move(text));
      return;
    }
    emit(text);
  }

  // After an offer has been queued on `sender`.
  void offer_sent(socketio_client::SignalingSender sender) {
    sender_ = std::move(sender);
    offer_sent_ = true;
    auto held = std::move(held_);
    held_.clear();
    for (const auto& c : held) emit(c);
  }

  const RelayIdentity& identity() const { return identity_; }

private:
  void emit(const std::string& candidate) {
    auto record = identity_.record();
    record.candidate = signaling::candidate_value(candidate, std::string(), std::uint16_t(0), std::nullopt);
    (void)socketio_client::emit(sender_, "nativeWebRtcCandidate", record);  // a closed queue loses it
  }

  RelayIdentity identity_;
  socketio_client::SignalingSender sender_;
  bool offer_sent_ = false;
  std::vector<std::string> held_;
};

class VideoSenderSink final : public PacketSink {
public:
  explicit VideoSenderSink(std::shared_ptr<rtc::VideoSender> sender, std::function<bool(std::uint16_t)> drop)
      : sender_(std::move(sender)), drop_(std::move(drop)) {}
  Result<void> send_rtp(std::span<const std::uint8_t> packet) override {
    if (drop_ && packet.size() >= 4 && drop_(std::uint16_t((packet[2] << 8) | packet[3]))) return common::ok();
    return sender_->send_rtp(packet);
  }

private:
  std::shared_ptr<rtc::VideoSender> sender_;
  std::function<bool(std::uint16_t)> drop_;
};

class RtcPeerSession final : public PeerSession {
public:
  using Strand = asio::strand<asio::any_io_executor>;

  Strand strand;
  RelayIdentity identity;
  bool offerer = false;
  std::string desk_user_uuid;
  std::vector<common::async::ScopedTask<void>> tasks;  // relays
  std::shared_ptr<rtc::PeerConnection> pc;
  std::optional<media::MediaController> media;
  std::shared_ptr<TieredVideoTrack> track;
  std::shared_ptr<CandidateRelay> relay;
  std::shared_ptr<RtcpReader> rtcp;
  std::optional<SessionChannels> channels;
  common::async::JoinHandle<void> video_pump;
  PendingCandidates pending;
  socketio_client::SignalingSender start_sender;

  explicit RtcPeerSession(Strand s) : strand(std::move(s)) {}

  const std::string& session_id() const override { return identity.session_id; }
  const std::string& controller_uuid() const override { return desk_user_uuid; }

  asio::awaitable<ConnectionState> connection_state() override {
    auto op = on_strand(strand, state_on_strand(pc));
    co_return co_await std::move(op);
  }
  asio::awaitable<std::optional<SessionDescription>> remote_description() override {
    auto op = on_strand(strand, remote_on_strand(pc));
    co_return co_await std::move(op);
  }
  asio::awaitable<Result<void>> set_remote_description(SessionDescription description) override {
    auto op = on_strand(strand, apply_remote(pc, track, std::move(description)));
    co_return co_await std::move(op);
  }
  asio::awaitable<Result<void>> add_ice_candidate(CandidateInit candidate) override {
    auto op = on_strand(strand, add_candidate(pc, std::move(candidate)));
    co_return co_await std::move(op);
  }
  void request_keyframe() override {
    if (media) media->request_keyframe();
  }
  PendingCandidates& pending_candidates() override { return pending; }
  const socketio_client::SignalingSender& sender() const override { return start_sender; }

  // Stops the pump (with it the capture thread and the watchdog) and closes the connection.
  asio::awaitable<void> shut_down() {
    auto op = asio::co_spawn(strand, shut_down_on_strand(this), asio::use_awaitable);
    co_await std::move(op);
  }

private:
  static asio::awaitable<ConnectionState> state_on_strand(std::shared_ptr<rtc::PeerConnection> pc) {
    co_return pc ? map_state(pc->connection_state()) : ConnectionState::closed;
  }
  static asio::awaitable<std::optional<SessionDescription>> remote_on_strand(std::shared_ptr<rtc::PeerConnection> pc) {
    if (!pc) co_return std::nullopt;
    auto d = pc->remote_description();
    if (!d) co_return std::nullopt;
    co_return SessionDescription{d->type == rtc::SdpType::offer ? "offer" : "answer", d->sdp};
  }
  static asio::awaitable<Result<void>> apply_remote(std::shared_ptr<rtc::PeerConnection> pc,
                                                    std::shared_ptr<TieredVideoTrack> track,
                                                    SessionDescription description) {
    if (description.type != "answer" && description.type != "pranswer")
      co_return common::fail("the host is the offering side: a remote \"" + description.type +
                             "\" description is not applied");
    rtc::SessionDescription d{rtc::SdpType::answer, std::move(description.sdp)};
    const std::string text = d.sdp;
    auto applied = co_await pc->set_remote_description(std::move(d));
    if (!applied.ok()) co_return applied;
    for (const auto& m : rtc::sdp::parse(text)) {
      if (m.kind != "video" || m.port == 0) continue;
      track->bind_codec(m.codecs);
      break;
    }
    co_return common::ok();
  }
  static asio::awaitable<Result<void>> add_candidate(std::shared_ptr<rtc::PeerConnection> pc, CandidateInit c) {
    rtc::IceCandidate candidate{std::move(c.candidate), std::move(c.sdp_mid), std::nullopt,
                                std::move(c.username_fragment)};
    if (c.sdp_mline_index) candidate.sdp_mline_index = *c.sdp_mline_index;
    co_return pc->add_ice_candidate(candidate);
  }
  static asio::awaitable<void> shut_down_on_strand(RtcPeerSession* self) {
    self->video_pump.abort();
    if (self->track) self->track->unbind();
    if (self->pc) co_await self->pc->close();
  }
};

asio::awaitable<Result<void>> offer_on_strand(RtcPeerSession* session, socketio_client::SignalingSender sender) {
  auto pc = session->pc;
  auto relay = session->relay;
  auto offer = co_await pc->create_offer();
  if (!offer.ok()) co_return std::move(offer).error();
  rtc::SessionDescription local = *offer;
  auto set = co_await pc->set_local_description(std::move(local));
  if (!set.ok()) co_return set;
  auto record = relay->identity().record();
  record.sdp = signaling::session_description_value("offer", offer->sdp);
  auto emitted = socketio_client::emit(sender, "nativeWebRtcOffer", record);
  if (!emitted.ok()) co_return emitted;
  common::log::info(common::log::kPeerSession, "Sent WebRTC SDP Offer to controller",
                 {{"session_id", relay->identity().session_id}});
  relay->offer_sent(std::move(sender));
  co_return common::ok();
}

struct StartInputs {
  signaling::QvTandryStartRemoteResult request;
  socketio_client::SignalingSender sender;
  const SessionSettings* settings;
  common::net::HttpClient* client;
  const SessionHooks* hooks;
};

// The initial capture target: "primary_screen", an application's name, or none ("none" or
// empty). Any failure leaves the session without one, silently; without a platform only the
// screen can be set.
asio::awaitable<void> set_initial_target(std::string target, std::shared_ptr<ChannelPlatform> platform,
                                         std::shared_ptr<TargetSlot> slot) {
  if (target == "primary_screen") {
    if (platform) {
      auto resolving = platform->resolve({std::nullopt, std::nullopt, std::string("screen"), std::nullopt});
      auto screen = co_await std::move(resolving);
      if (screen.ok()) slot->set(std::move(*screen));
      else slot->media().set_capture_target(media::VideoTarget::screen());
    } else {
      slot->media().set_capture_target(media::VideoTarget::screen());
    }
  } else if (!target.empty() && target != "none" && platform) {
    auto resolving = platform->resolve({std::nullopt, std::nullopt, std::string("app"), target});
    auto found = co_await std::move(resolving);
    if (found.ok()) {
      auto waking = platform->wake(std::move(*found));
      auto woken = co_await std::move(waking);
      if (woken.ok()) slot->set(std::move(*woken));
    }
  }
}

// Serves the session's two channels, and those the controller opens, through the channel
// platform; gives the target watchdog the pump keeps alive. Without a platform the channels stay
// unserved and there is no watchdog.
TargetWatch serve_channels(RtcPeerSession& session, const SessionSettings& settings, const SessionHooks& hooks,
                           std::shared_ptr<TargetSlot> target_slot) {
  std::shared_ptr<MessageChannelContext> context;
  TargetWatch watch;
  if (hooks.channel_platform) {
    const SessionChannels& channels = *session.channels;
    ChannelSettings channel_settings = hooks.channel_settings;
    channel_settings.image_transfer_enabled = settings.image_transfer_enabled;
    context = make_channel_context(session.strand, outlet_of(channels.message_channel),
                                   outlet_of(channels.image_transfer), hooks.channel_platform, std::move(target_slot),
                                   channel_settings);
    session.channels->context = context;
    attach_message_channel(context, channels.message_channel);
    attach_image_channel(context, channels.image_transfer);
    watch = [context]() { return watch_target(context); };
  }
  session.pc->on_data_channel([context](std::shared_ptr<rtc::DataChannel> channel) {
    const std::string label = channel->label();
    common::log::info(common::log::kPeerSession, "Host received incoming DataChannel from controller", {{"label", label}});
    if (!context) return;
    // A controller's own MessageChannel is answered on the host's; its own ImageTransfer
    // becomes the paste channel when its first start arrives.
    if (label == "MessageChannel") attach_message_channel(context, std::move(channel));
    else if (label == "ImageTransfer") attach_image_channel(context, std::move(channel));
  });
  return watch;
}

// A start that fails once the connection exists: what it started (pump, capture thread,
// connection) is torn down before its error goes back.
asio::awaitable<Result<std::unique_ptr<PeerSession>>> abandon_start(RtcPeerSession& session, common::Error error) {
  co_await session.shut_down();
  co_return error;
}

// Puts one session together on its strand. A failure once the connection exists tears down
// what was started (pump, capture thread, connection) before it returns.
asio::awaitable<Result<std::unique_ptr<PeerSession>>> start_on_strand(std::unique_ptr<RtcPeerSession> session,
                                                                     std::unique_ptr<StartInputs> in) {
  const SessionSettings& settings = *in->settings;
  const SessionHooks& hooks = *in->hooks;
  auto& grant = *in->request.session;
  auto& data = *in->request.data;

  auto ice = co_await fetch_ice_servers(settings.api_base_url, grant.token, *in->client, settings);
  // TURN-over-TCP servers become local UDP relays here.
  IceServerBridge bridge = hooks.bridge_ice_servers ? hooks.bridge_ice_servers : IceServerBridge(pass_through_ice_servers);
  auto bridging = bridge(std::move(ice));
  BridgedIceServers bridged = co_await std::move(bridging);
  session->tasks = std::move(bridged.tasks);

  const auto feedback = video_rtcp_feedback();
  const auto preference = codec_preference(settings.preferred_codec);
  const media::VideoCodec initial = preference.empty() ? media::VideoCodec::H264 : preference.front();

  auto quality = stream_profile::profile_for_quality(stream_profile::parse_quality(settings.default_quality));
  quality.max_bitrate = data.max_bitrate;
  quality.resolution_ratio = data.resolution_ratio;
  quality.max_framerate = data.max_framerate;
  const auto codecs = register_video_codecs(preference, feedback, quality);

  rtc::Configuration configuration;
  configuration.ice_servers = std::move(bridged.servers);
  configuration.local_addresses = settings.local_addresses;
  auto created = rtc::PeerConnection::create(session->strand, std::move(configuration));
  if (!created.ok()) co_return std::move(created).error();
  session->pc = *created;
  auto pc = session->pc;

  media::StreamProfile profile;
  profile.video_content_hint = quality.video_content_hint;
  profile.audio_content_hint = quality.audio_content_hint;
  profile.max_bitrate = quality.max_bitrate;
  profile.resolution = quality.resolution_ratio;
  profile.max_framerate = quality.max_framerate;
  auto lease = std::make_shared<media::ActivityLease>(settings.respect_activity_lease, settings.activity_lease_ttl_ms);

  const std::string session_id = grant.id;
  pc->on_connection_state([lease, session_id](rtc::PeerConnectionState state) {
    if (state == rtc::PeerConnectionState::connected) lease->touch();
    common::log::info(common::log::kPeerSession, "WebRTC peer connection state changed",
                   {{"session_id", session_id}, {"state", rtc::to_string(state)}});
  });

  media::MediaController media(std::move(profile), lease);
  media.set_codec(static_cast<std::uint8_t>(initial));
  session->media = media;

  rtc::VideoSenderInit video;
  video.codecs = codecs;
  video.stream_id = TieredVideoTrack::kStreamId;
  video.track_id = TieredVideoTrack::kTrackId;
  auto sender = pc->add_video_sender(std::move(video));
  if (!sender.ok()) {
    auto failing = abandon_start(*session, std::move(sender).error());
    co_return co_await std::move(failing);
  }
  session->track = std::make_shared<TieredVideoTrack>(
      feedback, media, std::make_shared<VideoSenderSink>(*sender, hooks.drop_packet));

  session->rtcp = std::make_shared<RtcpReader>(media);
  (*sender)->on_rtcp([reader = session->rtcp](const std::vector<rtc::rtcp::Packet>& packets) {
    reader->on_batch(packets);
  });

  auto target_slot = std::make_shared<TargetSlot>(media);
  auto targeting = set_initial_target(settings.initial_target, hooks.channel_platform, target_slot);
  co_await std::move(targeting);

  session->identity = RelayIdentity{grant.id, grant.token, grant.socket_id, grant.peer_id, data.room_id};
  session->relay = std::make_shared<CandidateRelay>(session->identity, in->sender);
  pc->on_local_candidate([relay = session->relay](const rtc::IceCandidate& c) { relay->on_local(c); });

  auto message_channel = pc->create_data_channel("MessageChannel");
  if (!message_channel.ok()) {
    auto failing = abandon_start(*session, std::move(message_channel).error());
    co_return co_await std::move(failing);
  }
  auto image_channel = pc->create_data_channel("ImageTransfer");
  if (!image_channel.ok()) {
    auto failing = abandon_start(*session, std::move(image_channel).error());
    co_return co_await std::move(failing);
  }
  session->channels = SessionChannels{*message_channel, *image_channel, media, nullptr};
  TargetWatch watch = serve_channels(*session, settings, hooks, target_slot);

  VideoStreamRunner runner = hooks.video_stream ? hooks.video_stream : default_video_stream();
  session->video_pump =
      common::async::spawn(session->strand, pump_video(session->track, media, std::move(watch), std::move(runner)),
                           "video-pump");

  session->offerer = grant.offerer;
  session->desk_user_uuid = data.desk_user_uuid;
  session->start_sender = in->sender;

  if (session->offerer) {
    auto offering = offer_on_strand(session.get(), in->sender);
    auto offered = co_await std::move(offering);
    if (!offered.ok()) {
      auto failing = abandon_start(*session, std::move(offered).error());
      co_return co_await std::move(failing);
    }
  }
  co_return std::unique_ptr<PeerSession>(std::move(session));
}

}  // namespace

RtcSessionOps::RtcSessionOps(asio::any_io_executor executor, SessionSettings settings, common::net::HttpClient client,
                             SessionHooks hooks)
    : executor_(std::move(executor)), settings_(std::move(settings)), client_(std::move(client)),
      hooks_(std::move(hooks)) {}

asio::awaitable<Result<std::unique_ptr<PeerSession>>> RtcSessionOps::start_session(
    signaling::QvTandryStartRemoteResult request, socketio_client::SignalingSender sender) {
  if (!request.session) co_return common::fail("Missing session grant in qvTandryStartRemoteResult");
  if (!request.data) co_return common::fail("Missing data in qvTandryStartRemoteResult");
  auto session = std::make_unique<RtcPeerSession>(asio::make_strand(executor_));
  auto strand = session->strand;
  auto inputs = std::make_unique<StartInputs>(StartInputs{std::move(request), std::move(sender), &settings_, &client_, &hooks_});
  auto op = on_strand(strand, start_on_strand(std::move(session), std::move(inputs)));
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> RtcSessionOps::send_offer(PeerSession& session, socketio_client::SignalingSender sender) {
  auto* s = dynamic_cast<RtcPeerSession*>(&session);
  if (!s) co_return common::fail("not a session of this host");
  auto op = on_strand(s->strand, offer_on_strand(s, std::move(sender)));
  co_return co_await std::move(op);
}

asio::awaitable<void> RtcSessionOps::close_session(PeerSession& session) {
  auto* s = dynamic_cast<RtcPeerSession*>(&session);
  if (!s) co_return;
  co_await s->shut_down();
}

}  // namespace peer_session
