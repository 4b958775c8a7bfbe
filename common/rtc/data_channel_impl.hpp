// What the peer connection does with the webrtcbin side of its data channels. Internal to
// common/rtc.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

#include "common/rtc/data_channel.hpp"
#include "common/rtc/gst.hpp"

namespace rtc {

// Wraps a webrtcbin channel and connects its signals; for a channel that is already open, queues
// its open event. Any thread: a remote channel is attached inside webrtcbin's "on-data-channel",
// because it may open and carry messages before that signal's handler returns.
std::shared_ptr<DataChannel::Impl> attach_data_channel(boost::asio::any_io_executor ex,
                                                       gst::GPtr<GstWebRTCDataChannel> channel);

// Executor. Asks webrtcbin to close the channel. True when the close now waits for the far side
// to reset its end of the stream (the channel was open or already closing), false when there is
// nothing to wait for (it never opened, or it is closed).
bool close_data_channel(DataChannel::Impl& channel);

// Executor. Whether the channel's closed event has been delivered.
bool data_channel_closed(const DataChannel::Impl& channel);

// Executor. `wake` is called (after the channel's handler) whenever the channel's closed event is
// delivered; an empty function stops the calls. The peer connection's close awaits its channels so.
void on_data_channel_closed(DataChannel::Impl& channel, std::function<void()> wake);

// Executor, once the pipeline has stopped: delivers the closed event (if not yet delivered) and
// drops the signal connections.
void finish_data_channel(DataChannel::Impl& channel);

}  // namespace rtc
