// The send-only video track of a PeerConnection: RTP packets of our own in, RTCP feedback out, and
// NACKs answered from a history of sent packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/core/error.hpp"
#include "common/rtc/rtcp.hpp"
#include "common/rtc/sdp.hpp"

namespace rtc {

struct VideoSenderInit {
  // Offered in this order; the answer picks one.
  std::vector<sdp::Codec> codecs;
  std::optional<std::uint32_t> ssrc;  // random when absent
  std::string stream_id = "stream";
  std::string track_id = "video";
  std::size_t history_packets = 512;  // packets kept for NACK resends (at most 1024)
  // Test hook: packets for which this returns true are sent, then lost on the wire once, after
  // encryption (simulated loss).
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

}  // namespace rtc
