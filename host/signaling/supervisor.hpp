// Keeps the host's signalling connection alive for the life of the process: one connection
// after another, with a pause chosen by how long the last one lasted, each end logged.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "host/signaling/socketio_client.hpp"

namespace host_signaling {

inline constexpr std::chrono::seconds kShortLifetime{5};
inline constexpr std::chrono::milliseconds kPauseAfterShort{3000};
inline constexpr std::chrono::milliseconds kPauseAfterLong{200};

// The pauses between connections (tests shorten them).
struct ReconnectPauses {
  std::chrono::milliseconds after_short = kPauseAfterShort;
  std::chrono::milliseconds after_long = kPauseAfterLong;
};

// The pause before the next connection: after_short (3 s) after one that lasted under 5 whole
// seconds, else after_long (200 ms).
std::chrono::milliseconds reconnect_pause(std::chrono::steady_clock::duration lifetime,
                                          const ReconnectPauses& pauses = {});

// The signalling base: the WebSocket base, or the API base when that is blank.
std::string signaling_base(std::string_view ws_base_url, std::string_view api_base_url);

// Never returns (ends only when cancelled). Must run on a serialised executor (a strand): each
// connection's reader, pump and presence tasks share it.
boost::asio::awaitable<void> run_signaling(std::string base, std::string desk_user_uuid,
                                           std::string desk_user_password,
                                           socketio_client::HostEventSender events,
                                           socketio_client::ConnectionOptions options = {},
                                           ReconnectPauses pauses = {});

}  // namespace host_signaling
