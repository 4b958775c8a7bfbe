#include "host/signaling/turn_bridge.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "common/turn/turn.hpp"
#include "common/core/log.hpp"

namespace peer_session {

namespace {

constexpr const char* kTurnTcp = "tandry_host::turn_tcp";

turn::Settings host_settings() {
  turn::Settings settings;
  settings.port_split = turn::PortSplit::first_colon;
  settings.warn = [](std::string_view warning) { common::log::warn(kTurnTcp, warning); };
  settings.rewrote = [](const turn::Target& target, std::uint16_t local_port) {
    common::log::info(kTurnTcp, turn::kRewroteMessage,
                   {{"host", target.host}, {"port", std::to_string(target.port)},
                    {"local_port", std::to_string(local_port)}});
  };
  return settings;
}

}  // namespace

boost::asio::awaitable<BridgedIceServers> bridge_turn_tcp(std::vector<rtc::IceServer> servers) {
  auto rewriting = turn::rewrite_ice_servers(std::move(servers), host_settings());
  auto rewritten = co_await std::move(rewriting);
  BridgedIceServers out;
  out.servers = std::move(rewritten.servers);
  out.tasks = std::move(rewritten.relays).release();
  co_return out;
}

}  // namespace peer_session
