// The session layer as long as the program carries none: the session refuses
// application commands (the gateway answers them as busy).
#pragma once

#include <memory>

#include "bridge/link/gateway/session_interfaces.hpp"

namespace desktop::app {

std::shared_ptr<bridge::session::SessionStarter> unwired_sessions();

}  // namespace desktop::app
