// The ImageTransfer channel: the upload task that takes an image in chunks between a start
// and a finish, validates it and keeps it for the MessageChannel's paste.
//
// Every handler and send runs on the session's strand, as the MessageChannel's do.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/rtc/data_channel.hpp"
#include "host/signaling/channels.hpp"

namespace peer_session {

struct ImageMessage {
  bool binary = false;
  bool overflow = false;  // chunks were dropped: the queue was full
  std::string data;
};

// Handles one message of an ImageTransfer channel (the upload task's step).
boost::asio::awaitable<void> handle_image_message(std::shared_ptr<MessageChannelContext> context,
                                                  OutletPtr channel, ImageMessage message);

// Serves one ImageTransfer channel until its queue ends.
void attach_image_channel(std::shared_ptr<MessageChannelContext> context, std::shared_ptr<rtc::DataChannel> channel);

}  // namespace peer_session
