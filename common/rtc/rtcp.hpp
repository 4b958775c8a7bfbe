// Parsing of received RTCP compound packets into the feedback the sender acts on.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace rtc::rtcp {

struct ReportBlock {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;   // fixed point, /256
  std::int32_t cumulative_lost = 0; // 24-bit signed
  std::uint32_t highest_sequence = 0;
  std::uint32_t jitter = 0;
  std::uint32_t last_sr = 0;              // middle 32 bits of the NTP time of the last SR
  std::uint32_t delay_since_last_sr = 0;  // 1/65536 s
};

struct ReceiverReport {
  std::uint32_t sender_ssrc = 0;
  std::vector<ReportBlock> blocks;
};
struct Pli {
  std::uint32_t sender_ssrc = 0, media_ssrc = 0;
};
struct Fir {
  std::uint32_t sender_ssrc = 0;
  std::vector<std::pair<std::uint32_t, std::uint8_t>> entries;  // (ssrc, command sequence number)
};
struct Nack {
  std::uint32_t sender_ssrc = 0, media_ssrc = 0;
  std::vector<std::uint16_t> sequences;  // every lost sequence number, PID and BLP expanded
};
struct Remb {
  std::uint32_t sender_ssrc = 0;
  std::uint64_t bitrate_bps = 0;  // mantissa << exponent
  std::vector<std::uint32_t> ssrcs;
};

using Packet = std::variant<ReceiverReport, Pli, Fir, Nack, Remb>;

// The packets of one compound packet that matter to a sender, in order. Other packet types are
// skipped; parsing stops at the first malformed packet (what came before it is kept).
std::vector<Packet> parse(std::span<const std::uint8_t> compound);

}  // namespace rtc::rtcp
