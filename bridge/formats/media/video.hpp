// Canvas video signalling between a page and the viewer, which the desktop
// relays and checks on the way.
#pragma once

#include <string_view>

#include "bridge/formats/members.hpp"

namespace bridge::media {

enum class VideoDirection { page_to_viewer, viewer_to_page };

// Checks one canvas-video message for its direction; passes or fails with the
// first rule it breaks.
common::Result<void> validate_video_message(const common::json::Value& message, VideoDirection direction);
// Checks a track list: 1 to 4 tracks of distinct `mid` and surface node.
common::Result<void> validate_tracks(const common::json::Value& tracks);
// "stun:" host ":" port, the port an optional "+" and decimal digits up to 65535.
bool validate_stun_url(std::string_view text);

}  // namespace bridge::media
