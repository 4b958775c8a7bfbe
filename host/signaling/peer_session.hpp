// One WebRTC session per controller grant over the WebRTC layer (common/rtc): ICE servers from the
// service, the peer connection with the tiered video track and the two data channels, the offer
// and the candidate relay through the signalling connection, the RTCP reader and the video pump.
//
// Every call into a session's peer connection runs on the session's own strand; the event loop's
// calls hop there and back.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/async/task.hpp"
#include "common/net/http.hpp"
#include "common/rtc/data_channel.hpp"
#include "common/rtc/ice_servers.hpp"
#include "host/signaling/channels.hpp"
#include "host/signaling/peer_session_interface.hpp"
#include "host/signaling/video_pump.hpp"
#include "host/startup/config.hpp"

namespace peer_session {

// What a session start reads of the host configuration, plus the settings the tests turn.
struct SessionSettings {
  std::string api_base_url;
  std::string default_quality = "balanced";
  std::string preferred_codec = "auto";
  std::string initial_target = "none";
  bool respect_activity_lease = true;
  std::uint64_t activity_lease_ttl_ms = 30000;
  bool image_transfer_enabled = true;

  // The one ICE server used when the service gives none (its request failed).
  std::string default_stun_url = "stun:stun.l.google.com:3478";
  // Deadline of the ICE-server request (the service may stall; the event loop waits for us).
  std::chrono::milliseconds ice_request_timeout{10000};
  // IPv4 addresses ICE gathers on; empty: the machine's.
  std::vector<std::string> local_addresses;

  static SessionSettings from_config(const config::HostConfig& config);
};

// ICE servers from the service: POST <base>/webrtc/ice-servers with the grant's token. Any failure
// (address, transport, a 4xx/5xx status, a body that does not read, the deadline) gives the default
// list; a successful answer with no usable entry gives an empty list.
boost::asio::awaitable<std::vector<rtc::IceServer>> fetch_ice_servers(std::string api_base_url, std::string token,
                                                                     common::net::HttpClient& client,
                                                                     const SessionSettings& settings);

// The ICE-server list after TURN-over-TCP bridging, with the tasks that carry the bridged traffic
// (cancelled when the session record goes).
struct BridgedIceServers {
  std::vector<rtc::IceServer> servers;
  std::vector<common::async::ScopedTask<void>> tasks;
};
using IceServerBridge = std::function<boost::asio::awaitable<BridgedIceServers>(std::vector<rtc::IceServer>)>;
// Leaves every URL as it is (no relay in this build).
boost::asio::awaitable<BridgedIceServers> pass_through_ice_servers(std::vector<rtc::IceServer> servers);

// The data channels of a session, for the handlers that serve them.
struct SessionChannels {
  std::shared_ptr<rtc::DataChannel> message_channel;  // the host's "MessageChannel": every reply goes here
  std::shared_ptr<rtc::DataChannel> image_transfer;   // the host's "ImageTransfer"
  media::MediaController media;
  // What the session's channel handlers share (none without a channel platform).
  std::shared_ptr<MessageChannelContext> context;
};

// The pieces of a session that other parts of the host provide; empty members do nothing.
struct SessionHooks {
  // The capture thread's stream (media::run_video_stream when empty).
  VideoStreamRunner video_stream;
  // The desktop side of the data channels. With it, the session serves its MessageChannel and
  // ImageTransfer channels (and those the controller opens), resolves `initial_target` through
  // it and runs the target watchdog beside the pump.
  std::shared_ptr<ChannelPlatform> channel_platform;
  ChannelSettings channel_settings;
  // TURN-over-TCP bridging of the ICE servers (a pass-through when empty).
  IceServerBridge bridge_ice_servers;
  // Test hook: RTP packets (by sequence number) that are never sent.
  std::function<bool(std::uint16_t)> drop_packet;
};

// Sessions over the WebRTC layer. `executor` runs the sessions' strands (a multi-threaded pool is
// fine); `client` makes the ICE-server requests and outlives the sessions.
class RtcSessionOps final : public SessionOps {
public:
  RtcSessionOps(boost::asio::any_io_executor executor, SessionSettings settings, common::net::HttpClient client,
                SessionHooks hooks = {});

  boost::asio::awaitable<common::Result<std::unique_ptr<PeerSession>>> start_session(
      signaling::QvTandryStartRemoteResult request, socketio_client::SignalingSender sender) override;
  boost::asio::awaitable<common::Result<void>> send_offer(PeerSession& session,
                                                          socketio_client::SignalingSender sender) override;
  boost::asio::awaitable<void> close_session(PeerSession& session) override;

private:
  boost::asio::any_io_executor executor_;
  SessionSettings settings_;
  common::net::HttpClient client_;
  SessionHooks hooks_;
};

}  // namespace peer_session
