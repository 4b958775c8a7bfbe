// What the peer connection does with the webrtcbin side of its data channels. Internal to
// common/rtc.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "common/rtc/data_channel.hpp"
#include "common/rtc/gst.hpp"

namespace rtc {

// Wraps a webrtcbin channel and connects its signals; for a channel that is already open, queues
// its open event. Any thread: a remote channel is attached inside webrtcbin's "on-data-channel",
// because it may open and carry messages before that signal's handler returns.
std::shared_ptr<DataChannel::Impl> attach_data_channel(boost::asio::any_io_executor ex,
                                                       gst::GPtr<GstWebRTCDataChannel> channel);

// Executor. Asks webrtcbin to close the channel.
void close_data_channel(DataChannel::Impl& channel);

// Executor, once the pipeline has stopped: delivers the closed event (if not yet delivered) and
// drops the signal connections.
void finish_data_channel(DataChannel::Impl& channel);

}  // namespace rtc
