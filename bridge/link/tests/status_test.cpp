#include <gtest/gtest.h>

#include "bridge/link/control/status.hpp"

namespace bridge {
namespace {

using agent::BridgeStatus;
using agent::ServiceState;

TEST(AgentServiceState, IsOneOfFourStrings) {
  const std::pair<ServiceState, std::string> states[] = {{ServiceState::starting, R"("starting")"},
                                                         {ServiceState::online, R"("online")"},
                                                         {ServiceState::reconnecting, R"("reconnecting")"},
                                                         {ServiceState::stopped, R"("stopped")"}};
  for (const auto& [state, text] : states) {
    EXPECT_EQ(common::json::write(agent::to_value(state)), text);
    BridgeStatus status;
    status.service = state;
    EXPECT_NE(status.serialize().find(R"("service":)" + text), std::string::npos);
  }
}

}  // namespace
}  // namespace bridge
