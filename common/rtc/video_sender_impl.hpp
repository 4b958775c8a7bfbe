// What the peer connection does with the GStreamer side of its video sender. Internal to
// common/rtc. Every function runs on the executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>
#include <vector>

#include "common/rtc/gst.hpp"
#include "common/rtc/video_sender.hpp"

namespace rtc {

// Checks the codecs, adds an appsrc to `pipeline` and links it to a new send-only transceiver of
// `webrtc` that offers the codecs. The appsrc stays without caps until a codec is negotiated.
common::Result<std::shared_ptr<VideoSender::Impl>> make_video_sender(boost::asio::any_io_executor ex,
                                                                     GstElement* pipeline, GstElement* webrtc,
                                                                     VideoSenderInit init);

// The replay window of our SRTP encoders, in packets: at least the resend history.
inline constexpr std::uint32_t kSrtpReplayWindow = 1024;

// Lets an SRTP encoder protect a packet index again (a NACK resend), also far behind the newest.
void configure_srtp_encoder(GstElement* srtpenc);

// The codecs offered, for rewriting the video section of our descriptions.
const std::vector<sdp::Codec>& offered_codecs(const VideoSender::Impl& video);

// After a description is applied: takes the codec of the remote description (when there is one),
// and once the transport exists, listens for RTCP on rtpbin's session.
void after_description(VideoSender::Impl& video, GstElement* webrtc, const std::string* remote_sdp);

// Sending fails from now on.
void stop_video_sender(VideoSender::Impl& video);

// Once the pipeline has stopped: drops the RTCP signal connection.
void disconnect_video_sender(VideoSender::Impl& video);

}  // namespace rtc
