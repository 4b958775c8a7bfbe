// A WebRTC peer connection over webrtcbin: offer/answer as awaitables, ICE candidates and states as
// events, data channels and one send-only video track. Read the threading rules and webrtcbin's
// pitfalls at the top of rtc.hpp before changing anything here.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/core/error.hpp"
#include "common/rtc/data_channel.hpp"
#include "common/rtc/ice_servers.hpp"
#include "common/rtc/video_sender.hpp"

namespace rtc {

namespace asio = boost::asio;

enum class IceTransportPolicy { all, relay };

inline constexpr std::chrono::milliseconds kDescriptionLimit{10000};
inline constexpr std::chrono::milliseconds kCloseLimit{1000};

struct Configuration {
  std::vector<IceServer> ice_servers;
  IceTransportPolicy ice_transport_policy = IceTransportPolicy::all;
  // IPv4 addresses libnice gathers host candidates on. Empty: every IPv4 address of the machine's
  // interfaces that are up (loopback only when nothing else exists).
  std::vector<std::string> local_addresses;
  // How long creating or applying a description may take before it fails with "no reply in time".
  std::chrono::milliseconds description_limit = kDescriptionLimit;
  // How long close() waits, in all, for the far side to answer the close of the data channels.
  std::chrono::milliseconds close_limit = kCloseLimit;
};

enum class SdpType { offer, answer };

struct SessionDescription {
  SdpType type = SdpType::offer;
  std::string sdp;
};

// The W3C RTCIceCandidateInit form.
struct IceCandidate {
  std::string candidate;  // "candidate:..." (empty: end of candidates)
  std::optional<std::string> sdp_mid;
  std::optional<unsigned> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

enum class PeerConnectionState { new_, connecting, connected, disconnected, failed, closed };
enum class IceGatheringState { new_, gathering, complete };

// Whether GStreamer and every element the layer needs are installed (initialises GStreamer). The
// first call also starts generating the process's DTLS certificate on a thread of its own: webrtcbin
// otherwise generates it (an RSA key, a second or more on a loaded machine) inside the first offer
// or answer while its caller waits. A program calls this at start-up to have it ready in time.
common::Result<void> available();

// The log target of the layer's own lines (a pipeline element's error, for one), set once by the
// program under its own targets ("tandry_host::rtc" in the host) so that its filter covers them.
// Without a target, or before the log front end has started, they go to the logger of lines
// without a target.
void set_log_target(std::string target);

const char* to_string(PeerConnectionState s);

class PeerConnection {
public:
  struct Impl;
  static common::Result<std::shared_ptr<PeerConnection>> create(asio::any_io_executor executor,
                                                                Configuration config);
  explicit PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  asio::awaitable<common::Result<SessionDescription>> create_offer();
  asio::awaitable<common::Result<SessionDescription>> create_answer();
  asio::awaitable<common::Result<void>> set_local_description(SessionDescription description);
  asio::awaitable<common::Result<void>> set_remote_description(SessionDescription description);
  // Needs the remote description (to map sdpMid to its m-line).
  common::Result<void> add_ice_candidate(const IceCandidate& candidate);

  std::optional<SessionDescription> local_description() const;
  std::optional<SessionDescription> remote_description() const;
  PeerConnectionState connection_state() const;
  IceGatheringState gathering_state() const;

  void on_local_candidate(std::function<void(const IceCandidate&)> handler);
  void on_gathering_state(std::function<void(IceGatheringState)> handler);
  void on_connection_state(std::function<void(PeerConnectionState)> handler);
  void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler);

  common::Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label,
                                                                   const DataChannelInit& init = {});
  // Adds the send-only video transceiver (at most one per connection), before the first offer.
  common::Result<std::shared_ptr<VideoSender>> add_video_sender(VideoSenderInit init);

  // Ends the connection so that the far side sees it end, then stops the pipeline: closes every
  // data channel and waits (at most the close limit, not at all once the peer is gone) until the
  // far side has answered each; ends the SCTP association with an ABORT and DTLS with
  // close_notify; then waits for the streaming threads to stop. Every channel's closed event is
  // delivered before it returns. Not cancellable: it ends within its bounds.
  asio::awaitable<void> close();

private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace rtc
