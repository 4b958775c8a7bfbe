// The host's TURN-over-TCP bridging: libnice speaks TURN over UDP only, so every
// "turn:...?transport=tcp" server of a session is reached through a local UDP relay.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/rtc/ice_servers.hpp"
#include "host/signaling/peer_session.hpp"

namespace peer_session {

// Rewrites each TURN TCP URL to its relay's "turn:127.0.0.1:<port>" (the host's URL form: the
// port follows the first colon) and returns the relays with the list; the session owns them.
boost::asio::awaitable<BridgedIceServers> bridge_turn_tcp(std::vector<rtc::IceServer> servers);

}  // namespace peer_session
