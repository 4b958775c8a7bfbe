// Turns the controller's RTCP feedback about our video into keyframe requests and network
// measurements for the session's media controller, one batch (compound packet) at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "common/rtc/rtcp.hpp"
#include "media/media_controller.hpp"

namespace peer_session {

// The middle 32 bits of the current NTP time (0 before the Unix epoch).
std::uint32_t compact_ntp_now();

class RtcpReader {
public:
  // What the reader tells the controller; a session passes the media controller's own calls.
  struct Target {
    std::function<void()> request_keyframe;
    std::function<void(double loss, std::optional<std::uint32_t> rtt_ms, std::optional<std::uint32_t> remb_bps)>
        update_network_feedback;
  };

  explicit RtcpReader(media::MediaController controller,
                      std::function<std::uint32_t()> ntp_now = compact_ntp_now);
  RtcpReader(Target target, std::function<std::uint32_t()> ntp_now = compact_ntp_now);

  // One received compound packet: at most one feedback update, then at most one keyframe request.
  void on_batch(const std::vector<rtc::rtcp::Packet>& packets);

  double last_loss() const { return last_loss_; }
  std::optional<std::uint32_t> last_rtt_ms() const { return last_rtt_ms_; }

private:
  Target target_;
  std::function<std::uint32_t()> ntp_now_;
  double last_loss_ = 0.0;
  std::optional<std::uint32_t> last_rtt_ms_;
};

}  // namespace peer_session
