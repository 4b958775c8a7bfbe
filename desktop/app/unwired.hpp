// The session layer and the DOM connections as long as the program carries none:
// the session refuses application commands (the gateway answers them as busy) and
// a DOM offer is answered with an error.
#pragma once

#include <memory>

#include "bridge/link/gateway/session_interfaces.hpp"

namespace desktop::app {

std::shared_ptr<bridge::session::SessionStarter> unwired_sessions();
std::shared_ptr<bridge::gateway::DomServer> unwired_dom_server();

}  // namespace desktop::app
