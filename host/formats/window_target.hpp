// Checks on window selection requests.
#pragma once

#include "common/core/error.hpp"
#include "host/formats/message_channel.hpp"

namespace window_target {

// A pin request must name one window by its id ("window:<non-zero handle>:0") and nothing else.
common::Result<void> check_pin_request(const message_channel::RemoteWindowSelectRequestData& request);

}  // namespace window_target
