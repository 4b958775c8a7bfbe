#include "host/signaling/rtcp_reader.hpp"

#include <algorithm>
#include <chrono>

namespace peer_session {

std::uint32_t compact_ntp_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const std::uint64_t s = static_cast<std::uint64_t>(secs.count()) + 2'208'988'800ull;
  const std::uint64_t v = s * 65536u + static_cast<std::uint64_t>(nanos) * 65536u / 1'000'000'000u;
  return static_cast<std::uint32_t>(v);
}

RtcpReader::RtcpReader(media::MediaController controller, std::function<std::uint32_t()> ntp_now)
    : RtcpReader(Target{[controller]() mutable { controller.request_keyframe(); },
                        [controller](double loss, std::optional<std::uint32_t> rtt,
                                     std::optional<std::uint32_t> remb) mutable {
                          controller.update_network_feedback(loss, rtt, remb);
                        }},
                 std::move(ntp_now)) {}

RtcpReader::RtcpReader(Target target, std::function<std::uint32_t()> ntp_now)
    : target_(std::move(target)), ntp_now_(std::move(ntp_now)) {}

void RtcpReader::on_batch(const std::vector<rtc::rtcp::Packet>& packets) {
  double batch_loss = 0.0;
  bool report_seen = false;
  std::uint32_t batch_rtt = 0;
  bool rtt_seen = false;
  std::uint32_t batch_remb = 0;
  bool remb_seen = false;
  bool keyframe_asked = false;

  for (const auto& packet : packets) {
    if (std::holds_alternative<rtc::rtcp::Pli>(packet) || std::holds_alternative<rtc::rtcp::Fir>(packet)) {
      keyframe_asked = true;
    } else if (const auto* rr = std::get_if<rtc::rtcp::ReceiverReport>(&packet)) {
      if (rr->blocks.empty()) continue;
      const std::uint32_t now = ntp_now_();
      for (const auto& block : rr->blocks) {
        const double loss = block.fraction_lost / 256.0;
        batch_loss = report_seen ? std::max(batch_loss, loss) : loss;
        report_seen = true;
      }
      for (const auto& block : rr->blocks) {
        if (block.last_sr == 0 || block.delay_since_last_sr == 0) continue;
        const std::uint32_t elapsed = now - block.last_sr;  // wraps
        const std::uint32_t rtt = elapsed > block.delay_since_last_sr ? elapsed - block.delay_since_last_sr : 0;
        const std::uint32_t rtt_ms = static_cast<std::uint32_t>(std::uint64_t(rtt) * 1000 / 65536);
        if (rtt_ms < 1 || rtt >= 327'680) continue;
        batch_rtt = rtt_seen ? std::max(batch_rtt, rtt_ms) : rtt_ms;
        rtt_seen = true;
      }
    } else if (const auto* remb = std::get_if<rtc::rtcp::Remb>(&packet)) {
      batch_remb = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(remb->bitrate_bps, 150'000, 4'294'967'295ull));
      remb_seen = true;
    }
  }

  if (report_seen) last_loss_ = batch_loss;
  if (rtt_seen) last_rtt_ms_ = batch_rtt;

  if (rtt_seen || report_seen || remb_seen) {
    const bool congested = last_loss_ > 0.02 || (last_rtt_ms_ && *last_rtt_ms_ > 150);
    std::optional<std::uint32_t> remb;
    if (congested && remb_seen) remb = batch_remb;
    if (target_.update_network_feedback) target_.update_network_feedback(last_loss_, last_rtt_ms_, remb);
  }
  // Every PLI or FIR reaches the controller, whose own rate limit spaces the keyframes: a
  // browser that lost a keyframe keeps asking, also while it reports no loss.
  if (keyframe_asked && target_.request_keyframe) target_.request_keyframe();
}

}  // namespace peer_session
