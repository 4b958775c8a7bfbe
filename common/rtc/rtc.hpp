// WebRTC peer connection over GStreamer 1.22 webrtcbin (with libnice): offer/answer as awaitables,
// ICE candidates and states as events, data channels, and one send-only video track fed with RTP
// packets of our own, with RTCP feedback delivered as parsed events.
//
// Threading: every call of this API, and every handler it invokes, runs on the executor given to
// PeerConnection::create. That executor must be serialised (a strand, or an io_context run by one
// thread). GStreamer signals arrive on webrtcbin's and the streaming threads; they only copy their
// arguments and post to the executor.
//
// Pitfalls of webrtcbin 1.22 (read before changing anything here):
//  - Never call into webrtcbin (emit an action signal, set a description, get a property that takes
//    its lock) from inside one of its signal handlers: its internal thread holds the lock the call
//    needs and the pipeline deadlocks. Trampolines post; work happens on the executor.
//  - A data channel's events can fire before anyone has a handle on it (a remote channel can open
//    and deliver a message inside "on-data-channel"), so its signals are connected inside that
//    trampoline and its events are kept in a bounded buffer until a handler is attached.
//  - Incoming data-channel messages larger than 64 KiB arrive split into several message events
//    (webrtcbin 1.22 hands each SCTP chunk up separately). No protocol of ours may rely on a large
//    message arriving whole; send 64 KiB or less per message when the peer is webrtcbin.
//  - webrtcbin writes its own a=max-message-size; we rewrite it to 262144 in every description we
//    produce so browsers may send us messages that large (they still arrive split, see above).
//  - Text messages come up as C strings: a text containing a NUL byte is cut there. Sending text with
//    a NUL byte is refused.
//  - Only one STUN server reaches libnice (webrtcbin's "stun-server"); further STUN URLs are ignored.
//    Every TURN URL is added. Credentials are percent-encoded into the TURN URI and never logged.
//  - With the relay-only policy the remote must signal its candidates: a peer that sends none
//    (Chromium without a default route gathers no host candidates) cannot be learnt as
//    peer-reflexive through the relay, because the TURN server drops packets from addresses
//    that have no permission, and the connection stays "new".
//  - libnice skips loopback when other interfaces exist and gathers IPv6 too; we give it explicit
//    local addresses (the IPv4 addresses of the machine, or those of Configuration::local_addresses)
//    so that candidates are IPv4 UDP only. TCP ICE is switched off.
//  - The video transceiver's offer comes from its codec preferences only while its sink pad has no
//    fixed caps, so the appsrc stays caps-less until the remote description names the codec.
//  - RTCP is read from rtpbin's internal session ("on-receiving-rtcp"), which exists only once a
//    description has created the transport; NACKs are answered from our own packet history
//    (webrtcbin's own retransmission needs RTX payload types, which we do not offer).
//  - An answerer's webrtcbin has no ICE stream until its answer is set: remote candidates added
//    before that are held by us and handed over after set_local_description.
//  - A webrtcbin peer that goes away is not reliably noticed by the far side's data channels.
//  - Teardown: set the pipeline to NULL (joins the streaming threads) before dropping signal
//    connections; posted tasks hold only weak references, so late callbacks become no-ops.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"
#include "common/rtc/rtcp.hpp"
#include "common/rtc/sdp.hpp"

namespace rtc {

namespace asio = boost::asio;

struct IceServer {
  std::vector<std::string> urls;  // stun:host[:port], turn:host[:port][?transport=udp|tcp], turns:...
  std::string username;
  std::string credential;
};

enum class IceTransportPolicy { all, relay };

struct Configuration {
  std::vector<IceServer> ice_servers;
  IceTransportPolicy ice_transport_policy = IceTransportPolicy::all;
  // IPv4 addresses libnice gathers host candidates on. Empty: every IPv4 address of the machine's
  // interfaces that are up (loopback only when nothing else exists).
  std::vector<std::string> local_addresses;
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

// Whether GStreamer and every element the layer needs are installed (initialises GStreamer).
common::Result<void> available();

const char* to_string(PeerConnectionState s);
const char* to_string(IceGatheringState s);

// ---------------------------------------------------------------------------------------------
// Data channels

struct DataChannelInit {
  bool ordered = true;
  std::optional<std::uint16_t> max_retransmits;      // at most one of these two
  std::optional<std::uint16_t> max_packet_lifetime;  // milliseconds
  std::string protocol;
};

enum class DataChannelState { connecting, open, closing, closed };

struct DataChannelMessage {
  bool binary = false;
  std::string data;         // the bytes as received; data.size() is the byte length
  bool valid_utf8 = false;  // for text: whether the bytes are valid UTF-8
};

struct DataChannelEvent {
  enum class Kind { open, closed, error, message, buffered_amount_low };
  Kind kind = Kind::open;
  DataChannelMessage message;  // kind == message
  std::string error;           // kind == error
};

class DataChannel {
public:
  struct Impl;
  explicit DataChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  std::string label() const;
  std::string protocol() const;
  std::optional<std::uint16_t> id() const;
  bool ordered() const;
  DataChannelState state() const;

  // Events are delivered on the executor. Events that arrived before the handler was set are
  // delivered first, in order (a bounded number: past 4096 the oldest are dropped).
  void set_handler(std::function<void(const DataChannelEvent&)> handler);

  common::Result<void> send_text(std::string_view text);
  common::Result<void> send_binary(std::span<const std::uint8_t> data);

  std::uint64_t buffered_amount() const;
  void set_buffered_amount_low_threshold(std::uint64_t bytes);
  std::uint64_t buffered_amount_low_threshold() const;

  void close();

private:
  std::shared_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------
// Video

struct VideoSenderInit {
  // Offered in this order; the answer picks one.
  std::vector<sdp::Codec> codecs;
  std::optional<std::uint32_t> ssrc;  // random when absent
  std::string stream_id = "stream";
  std::string track_id = "video";
  std::size_t history_packets = 512;  // packets kept for NACK resends
  // Test hook: packets for which this returns true are kept in the history but not sent the first
  // time (simulated loss).
  std::function<bool(std::uint16_t sequence)> drop_on_first_send;
};

struct NackOutcome {
  std::vector<std::uint16_t> requested;
  std::vector<std::uint16_t> resent;  // those still in the history
};

class VideoSender {
public:
  struct Impl;
  explicit VideoSender(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  std::uint32_t ssrc() const;
  // The codec the remote description chose (first payload type of its video section), once known.
  std::optional<sdp::Codec> negotiated_codec() const;

  // Sends one RTP packet (fixed header and payload of the negotiated codec). Its SSRC and payload
  // type are replaced by ours. Fails before negotiation, after close, and for a malformed packet.
  common::Result<void> send_rtp(std::span<const std::uint8_t> packet);

  // Every RTCP compound packet received for the connection, parsed. NACKs have already been
  // answered from the history when the handler runs; nack_outcomes() says what was resent.
  void on_rtcp(std::function<void(const std::vector<rtcp::Packet>&)> handler);
  void on_nack(std::function<void(const NackOutcome&)> handler);

private:
  std::shared_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------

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

  // Closes the channels and the transports and waits for the streaming threads to stop.
  asio::awaitable<void> close();

private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace rtc
